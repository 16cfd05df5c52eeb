#pragma once

// The temporary files that downloads send from, shared by the downloads of
// one document version, each in room taken for it in the temporary folder.
//
// A database document is sent from a copy taken through SQLite
// (database_snapshot.h): its file is written in place by the next request
// that opens it, so a reply cannot read the file itself. A download that
// asks for gzip is sent from a coding of the document in a temporary file.
// Both are files without a name in the store's "temp" folder.
//
// Sharing. For each document the cache knows the files made for its current
// version (the stored file's device, inode, size, modification and change
// times): a later download of the same version sends from the same copy and
// the same coding instead of making its own. The cache holds them weakly: a
// file lives while a reply sends from it and is freed when the last one ends.
// A new version, or Forget (the document was loaded, replaced or deleted),
// drops the document's entry: later downloads make new files; replies under
// way keep theirs.
//
// Room. Each file takes its room before it is written, in the budget of
// files in the temporary folder (net/body_budget.h: the disk's margin for
// saves, and the shares by principal, of the download that makes it), at
// once or not at all: the room moves with the file and goes back when the
// last reply sending from it ends. A coding that finds no room is not made:
// the download goes uncoded. A copy that finds none is waited for by the
// caller, after the lease, and the download prepared again; no room then is
// a 503. A write that fails for want of disk is a 503 too, any other failure
// a 500 (foundation/disk_room.h).
//
// Two steps. Prepare runs under the document's lease (its caller closed the
// open copy): it opens the stored file, or copies a database, so that the
// file sent does not change, and downloads of one document take turns there,
// which is how they come to share. Finish runs after the lease: the gzip
// coding reads the opened file or the copy, never the stored file, so a large
// document's coding holds up no other request on the document. One download
// makes the coding of a version; one that comes meanwhile waits for it
// (parked, with a park) and then runs again, to share it.
// Any thread; the cache's lock is never held while a file is read, written
// or closed.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/body_budget.h"
#include "net/http_message.h"

class FileBodySource;
class RequestPark;

// Takes room for a new temporary file of bytes in room (the file's own),
// at once or not at all (xHttpRequest::TakeReplyFileRoom without a wait).
// Null: files take no room.
using TakeFileRoom = std::function<bool(BodyReservation& room, int64_t bytes)>;

// What a download sends.
struct DownloadBody {
    std::unique_ptr<ReplyBodySource> source;  // null when the download failed
    bool gzip = false;                        // source is the gzip coding
    int64_t document_size = 0;                // bytes of the document itself
    int status = 200;                         // 500 or 503 when source is null
};

// A download as prepared under the lease, for Finish.
struct DownloadPlan {
    struct Coding;

    int status = 200;  // 500 or 503: the download failed, nothing else is set
    // With status 503: the bytes a copy found no room for. The caller waits
    // for them after the lease and prepares again.
    int64_t wants_room = 0;
    int64_t document_size = 0;
    std::shared_ptr<FileBodySource> file;   // the document as sent uncoded
    std::shared_ptr<FileBodySource> coded;  // its gzip coding, already made
    // The gzip coding to make (codes) or that another download makes.
    std::shared_ptr<Coding> coding;
    bool codes = false;
};

// What Finish did.
enum class DownloadStep {
    kDone,    // the body is set
    kParked,  // parked until another download's coding ends; the handler returns
    kAgain,   // that coding ended (waited for in place): prepare again
};

class DownloadCache {
  public:
    DownloadCache();
    ~DownloadCache();
    DownloadCache(const DownloadCache&) = delete;
    DownloadCache& operator=(const DownloadCache&) = delete;

    // Bytes of the temporary files that exist now, held by replies or about
    // to be.
    int64_t HeldBytes() const;

    // Under the document's lease: a download of document |id| from its
    // stored file |path|, for a database format (|database|) from a copy,
    // else from the stored file as opened now; to be gzip-coded when |gzip|.
    // New files go to |temp_dir|, in room taken by |take|; a copy first
    // takes what |room| holds (room the caller waited for), and what is left
    // of that goes back. Failures are logged; the status then says which
    // (500: the file cannot be read or copied; 503: no room for a copy, or
    // the disk is full).
    DownloadPlan Prepare(int32_t id, const std::string& path, bool database, bool gzip,
                         const std::string& temp_dir, const TakeFileRoom& take,
                         BodyReservation& room);
    // After the lease: the body of |plan|, gzip-coded when asked and there is
    // room (taken by |take|). When another download is making the coding, a
    // request with |park| parks until it ends (kParked; the handler runs
    // again then), and without one the caller waits in place (kAgain);
    // either way it prepares again, and finds the coding made.
    DownloadStep Finish(DownloadPlan plan, RequestPark* park, const TakeFileRoom& take,
                        DownloadBody& body);

    // Document |id| changed or went: later downloads make new files.
    void Forget(int32_t id);

    // Tests: runs on the coding's thread as each gzip coding starts, with
    // the document's id. Set before the cache is used.
    void SetCodingHook(std::function<void(int32_t)> hook);

  private:
    struct State;
    // |file| of |bytes|, holding its |room|, counted in |state|, shared: the
    // room and the count go back when the last holder lets it go, after the
    // file is closed (which frees a file without a name).
    static std::shared_ptr<FileBodySource> Track(const std::shared_ptr<State>& state,
                                                 std::unique_ptr<FileBodySource> file,
                                                 int64_t bytes, BodyReservation room);
    // The gzip coding of |file| into a temporary file, in room taken by
    // |take|; null when there is no room or it failed (logged).
    std::shared_ptr<FileBodySource> Code(int32_t id, const std::shared_ptr<FileBodySource>& file,
                                         const std::string& temp_dir, const TakeFileRoom& take);
    // The coding's download is done with it: the coding becomes the
    // version's (while that is still the document's), and the downloads
    // that wait for it go on.
    void EndCoding(DownloadPlan::Coding& coding, const std::shared_ptr<FileBodySource>& coded);

    // Shared with the files it counts, which give their bytes back when they
    // are freed, whether or not the cache still exists.
    std::shared_ptr<State> state_;
    std::function<void(int32_t)> coding_hook_;
};

// The server's cache (process-wide).
DownloadCache& download_cache();
