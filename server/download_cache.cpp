#include "server/download_cache.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "document/db/database_snapshot.h"
#include "foundation/debug_log.h"
#include "foundation/disk_room.h"
#include "foundation/handoff_jitter.h"
#include "foundation/stopwatch.h"
#include "net/file_body_source.h"
#include "net/request_park.h"
#include "server/route_support.h"

namespace {

// gzip's header and trailer beyond what compressBound counts for zlib's.
constexpr int64_t kGzipWrapperExtra = 12;

// What tells one version of a stored file from another. A database is
// changed in place (same inode), but only by a request that loaded it,
// which makes the server forget its copies first; the times and size catch
// a change made behind the server's back.
struct FileVersion {
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t size = -1;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;

    bool operator==(const FileVersion&) const = default;
};

FileVersion version_of(const struct stat& st) {
    FileVersion v;
    v.dev = st.st_dev;
    v.ino = st.st_ino;
    v.size = static_cast<int64_t>(st.st_size);
    v.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    v.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return v;
}

bool version_of_path(const std::string& path, FileVersion& v) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    v = version_of(st);
    return true;
}

bool version_of_file(const FileBodySource& file, FileVersion& v) {
    struct stat st;
    if (::fstat(file.Descriptor(), &st) != 0) {
        return false;
    }
    v = version_of(st);
    return true;
}

// The most bytes a gzip coding of |size| bytes takes (zlib's bound for the
// coder's settings, with gzip's wrapper).
int64_t gzip_bound(int64_t size) {
    return static_cast<int64_t>(compressBound(static_cast<uLong>(size))) + kGzipWrapperExtra;
}

// The text of errno value error, as the writer noted it ("-" for 0: no
// write failed, a read did).
const char* error_text(int error) {
    return error != 0 ? std::strerror(error) : "-";
}

// A copy of the database at path in temp_dir, within room taken by take
// (first what room holds), with the stored file's version; null with status
// set when it found no room (and wants_room, what it wants) or failed.
std::unique_ptr<FileBodySource> make_copy(const std::string& path, const std::string& temp_dir,
                                          const TakeFileRoom& take, BodyReservation& room,
                                          FileVersion& version, DownloadPlan& plan) {
    // Taken under SQLite's shared lock after SQLite recovered the file.
    DatabaseSnapshot snapshot;
    CppSQLite3Exception err;
    if (!snapshot.Open(path, &err) || !version_of_path(path, version)) {
        debug_log(2, "Cannot take a copy of %s for a download: %s\n", path.c_str(), err.Message());
        plan.status = kStatusServerError;
        return nullptr;
    }
    const int64_t size = snapshot.Size();
    if (take && !take(room, size)) {
        debug_log(4, "No room in the temporary folder for a download copy of %s (%lld bytes)\n",
                  path.c_str(), static_cast<long long>(size));
        plan.status = kStatusUnavailable;
        plan.wants_room = size;
        return nullptr;
    }
    take_write_failure();  // what failed before is not this copy's
    const int fd = open_temporary_file(temp_dir);
    if (fd < 0) {
        note_write_failure(errno);
    }
    std::unique_ptr<FileBodySource> copy;
    if (fd >= 0 && snapshot.CopyTo(fd, &err)) {
        copy = FileBodySource::Adopt(fd);
    } else if (fd >= 0) {
        ::close(fd);
    }
    if (copy == nullptr || copy->Size() != size) {
        const int error = take_write_failure();
        debug_log(2, "Cannot copy %s for a download into %s (errno %d, %s): %s\n", path.c_str(),
                  temp_dir.c_str(), error, error_text(error),
                  fd < 0 ? "no temporary file" : err.Message());
        plan.status = is_out_of_room(error) ? kStatusUnavailable : kStatusServerError;
        room.Clear();
        return nullptr;
    }
    // A document smaller than the room waited for gives back the rest.
    room.Shrink(size);
    room.Wrote(size);
    return copy;
}

}  // namespace

// One gzip coding of a document version, made by one download after its
// lease; the downloads that want it meanwhile wait for its end.
struct DownloadPlan::Coding {
    Coding(int32_t document_id, std::string dir) : id(document_id), temp_dir(std::move(dir)) {}

    const int32_t id;
    const std::string temp_dir;
    // Under the cache's mutex.
    bool ended = false;
    std::vector<std::shared_ptr<ParkTicket>> parked;  // granted at the end
};

struct DownloadCache::State {
    struct Entry {
        FileVersion version;
        std::weak_ptr<FileBodySource> copy;   // database formats
        std::weak_ptr<FileBodySource> coded;  // the gzip coding
        // The coding of this version under way, if any.
        std::shared_ptr<DownloadPlan::Coding> coding;
    };

    // Guards entries, held and every coding's ended and parked. Held only
    // to look up, count and note; never while a file is read, written or
    // closed, nor while a parked request is granted.
    mutable std::mutex mutex;
    // Downloads that wait in place for a coding's end.
    std::condition_variable coding_ended;
    std::unordered_map<int32_t, Entry> entries;
    int64_t held = 0;  // bytes of temporary files that exist now

    // Under mutex: drops the entries whose files are all gone and that
    // wait for no coding.
    void Prune() {
        for (auto it = entries.begin(); it != entries.end();) {
            if (it->second.copy.expired() && it->second.coded.expired() &&
                it->second.coding == nullptr) {
                it = entries.erase(it);
            } else {
                ++it;
            }
        }
    }
};

std::shared_ptr<FileBodySource> DownloadCache::Track(const std::shared_ptr<State>& state,
                                                     std::unique_ptr<FileBodySource> file,
                                                     int64_t bytes, BodyReservation room) {
    file->HoldRoom(std::move(room));
    std::lock_guard<std::mutex> lock(state->mutex);
    state->held += bytes;
    return std::shared_ptr<FileBodySource>(file.release(), [state, bytes](FileBodySource* f) {
        delete f;  // closed, then its room goes back
        std::lock_guard<std::mutex> lock(state->mutex);
        state->held -= bytes;
        state->Prune();
    });
}

DownloadCache::DownloadCache() : state_(std::make_shared<State>()) {}

DownloadCache::~DownloadCache() = default;

int64_t DownloadCache::HeldBytes() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->held;
}

void DownloadCache::Forget(int32_t id) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->entries.erase(id);
}

void DownloadCache::SetCodingHook(std::function<void(int32_t)> hook) {
    coding_hook_ = std::move(hook);
}

DownloadPlan DownloadCache::Prepare(int32_t id, const std::string& path, bool database, bool gzip,
                                    const std::string& temp_dir, const TakeFileRoom& take,
                                    BodyReservation& room) {
    DownloadPlan plan;
    std::shared_ptr<FileBodySource> source;  // what is sent uncoded
    std::shared_ptr<FileBodySource> coded;
    FileVersion version;

    // The files already made for this version, as far as they still exist.
    // A database with a journal or log beside it is not trusted: it is
    // recovered and copied afresh.
    bool known = false;
    if (database) {
        known = !has_unrecovered_side_files(path) && version_of_path(path, version);
    } else {
        std::unique_ptr<FileBodySource> stored = FileBodySource::Open(path);
        if (stored == nullptr) {
            debug_log(2, "Cannot open %s for a download\n", path.c_str());
            plan.status = kStatusServerError;
            return plan;
        }
        known = version_of_file(*stored, version);
        source = std::move(stored);
    }
    if (known) {
        std::lock_guard<std::mutex> lock(state_->mutex);
        auto it = state_->entries.find(id);
        if (it != state_->entries.end() && it->second.version == version) {
            coded = gzip ? it->second.coded.lock() : nullptr;
            if (database && coded == nullptr) {
                source = it->second.copy.lock();
            }
        }
    }

    if (coded == nullptr && source == nullptr) {
        const Stopwatch watch;
        std::unique_ptr<FileBodySource> copy = make_copy(path, temp_dir, take, room, version, plan);
        if (copy == nullptr) {
            return plan;  // logged
        }
        const int64_t size = copy->Size();
        source = Track(state_, std::move(copy), size, std::move(room));
        debug_log(5, "Download copy of document %d: %lld bytes in %lld ms\n", id,
                  static_cast<long long>(size), static_cast<long long>(watch.GetElapsedMs()));
        std::lock_guard<std::mutex> lock(state_->mutex);
        // A new version replaces what the document had: its old files live
        // on with their replies only.
        state_->entries[id] = State::Entry{version, source, {}, {}};
        known = true;
    }
    room.Clear();  // another's copy or the stored file is sent

    if (gzip && coded == nullptr) {
        if (known) {
            // One coding per version: the first download makes it after its
            // lease, the ones meanwhile wait for it.
            std::lock_guard<std::mutex> lock(state_->mutex);
            State::Entry& entry = state_->entries[id];
            if (!(entry.version == version)) {
                entry = State::Entry{version, {}, {}, {}};
            }
            if (entry.coding == nullptr) {
                entry.coding = std::make_shared<DownloadPlan::Coding>(id, temp_dir);
                plan.codes = true;
            }
            plan.coding = entry.coding;
        } else {
            plan.coding = std::make_shared<DownloadPlan::Coding>(id, temp_dir);
            plan.codes = true;
        }
    }

    plan.document_size = version.size;
    plan.file = std::move(source);
    plan.coded = std::move(coded);
    return plan;
}

std::shared_ptr<FileBodySource> DownloadCache::Code(int32_t id,
                                                    const std::shared_ptr<FileBodySource>& file,
                                                    const std::string& temp_dir,
                                                    const TakeFileRoom& take) {
    const int64_t bound = gzip_bound(file->Size());
    BodyReservation room;
    if (take && !take(room, bound)) {
        debug_log(4,
                  "No room in the temporary folder to gzip document %d (%lld bytes): sending it "
                  "uncoded\n",
                  id, static_cast<long long>(file->Size()));
        return nullptr;
    }
    const Stopwatch watch;
    take_write_failure();  // what failed before is not this coding's
    std::unique_ptr<FileBodySource> made = file->GzipToTemporary(temp_dir, kReplyGzipLevel, bound);
    if (made == nullptr) {
        // As SetEncodedBody does when its coder fails.
        const int error = take_write_failure();
        debug_log(3, "Failed to gzip a body of %lld bytes (errno %d, %s), sending it uncoded\n",
                  static_cast<long long>(file->Size()), error, error_text(error));
        return nullptr;
    }
    const int64_t made_size = made->Size();
    room.Shrink(made_size);
    room.Wrote(made_size);
    debug_log(5, "Download gzip coding of document %d: %lld to %lld bytes in %lld ms\n", id,
              static_cast<long long>(file->Size()), static_cast<long long>(made_size),
              static_cast<long long>(watch.GetElapsedMs()));
    return Track(state_, std::move(made), made_size, std::move(room));
}

void DownloadCache::EndCoding(DownloadPlan::Coding& coding,
                              const std::shared_ptr<FileBodySource>& coded) {
    std::vector<std::shared_ptr<ParkTicket>> parked;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        coding.ended = true;
        parked.swap(coding.parked);
        // A version forgotten or replaced meanwhile keeps its coding to this
        // reply.
        auto it = state_->entries.find(coding.id);
        if (it != state_->entries.end() && it->second.coding.get() == &coding) {
            it->second.coding = nullptr;
            if (coded != nullptr) {
                it->second.coded = coded;
            }
        }
    }
    state_->coding_ended.notify_all();
    QB_HANDOFF("download coding ended");
    // Each runs again and finds the coding (or, when it failed, makes its
    // own or goes uncoded); a request that ended meanwhile is passed over.
    for (const std::shared_ptr<ParkTicket>& ticket : parked) {
        ticket->Grant([] {});
    }
}

DownloadStep DownloadCache::Finish(DownloadPlan plan, RequestPark* park, const TakeFileRoom& take,
                                   DownloadBody& body) {
    body = DownloadBody();
    if (plan.file == nullptr && plan.coded == nullptr) {
        body.status = plan.status;
        return DownloadStep::kDone;
    }
    body.document_size = plan.document_size;

    if (plan.coding != nullptr && !plan.codes) {
        // Another download makes the coding of this version.
        DownloadPlan::Coding& coding = *plan.coding;
        if (park == nullptr) {
            std::unique_lock<std::mutex> lock(state_->mutex);
            state_->coding_ended.wait(lock, [&coding] { return coding.ended; });
            return DownloadStep::kAgain;
        }
        // Taken without the lock: it may give back an unclaimed grant.
        std::shared_ptr<ParkTicket> ticket = park->Park();
        // Parked, not yet among the coding's waiters: the coding may end.
        QB_HANDOFF("download park");
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            if (!coding.ended) {
                coding.parked.push_back(std::move(ticket));
                return DownloadStep::kParked;
            }
        }
        ticket->Grant([] {});  // ended meanwhile: the request runs again at once
        return DownloadStep::kParked;
    }

    std::shared_ptr<FileBodySource> coded = std::move(plan.coded);
    if (plan.coding != nullptr) {
        // Whatever happens to the coding, the downloads waiting for it go on.
        struct EndOnExit {
            DownloadCache& cache;
            DownloadPlan::Coding& coding;
            const std::shared_ptr<FileBodySource>& coded;
            ~EndOnExit() { cache.EndCoding(coding, coded); }
        } end_on_exit{*this, *plan.coding, coded};
        QB_HANDOFF("download coding");
        if (coding_hook_) {
            coding_hook_(plan.coding->id);
        }
        coded = Code(plan.coding->id, plan.file, plan.coding->temp_dir, take);
    }
    if (coded != nullptr) {
        body.gzip = true;
        body.source = std::make_unique<SharedFileBodySource>(std::move(coded));
    } else {
        body.source = std::make_unique<SharedFileBodySource>(std::move(plan.file));
    }
    return DownloadStep::kDone;
}

DownloadCache& download_cache() {
    // Lives until the process ends: replies may outlive every other owner.
    static DownloadCache* cache = new DownloadCache();
    return *cache;
}
