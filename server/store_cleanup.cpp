#include "server/store_cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "document/db/database_snapshot.h"
#include "document/format_io_base.h"
#include "document/note_document.h"
#include "foundation/debug_log.h"
#include "server/server_storage.h"
#include "server/store_names.h"

namespace {

constexpr char kPartSuffix[] = ".part";
constexpr size_t kPartSuffixLength = sizeof kPartSuffix - 1;

// The store's lock, held for the life of the process: a descriptor of the
// store folder with a flock on it, which a second server on the same data
// directory finds taken. Used by the start-up thread only.
struct StoreLock {
    std::string folder;
    int fd = -1;
};
StoreLock g_store_lock;

// Takes the store's lock for this process: exclusive while cleaning, shared
// afterwards (share_store_lock), so that every later server start sees a
// store in use. False when another process holds it.
bool lock_store(const std::string& folder) {
    if (g_store_lock.fd >= 0 && g_store_lock.folder != folder) {
        ::close(g_store_lock.fd);  // releases the lock of the other folder
        g_store_lock.fd = -1;
    }
    if (g_store_lock.fd < 0) {
        g_store_lock.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (g_store_lock.fd < 0) {
            return false;
        }
        g_store_lock.folder = folder;
    }
    return ::flock(g_store_lock.fd, LOCK_EX | LOCK_NB) == 0;
}

void share_store_lock() {
    if (g_store_lock.fd >= 0) {
        ::flock(g_store_lock.fd, LOCK_SH);
    }
}

// |folder| open for reading: the stream, and its descriptor in dir_fd
// (closed with the stream). Null, logged, when it cannot be read.
DIR* open_folder(const std::string& folder, int& dir_fd) {
    dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
        debug_log(2, "Cannot read the folder %s: %s\n", folder.c_str(), std::strerror(errno));
        return nullptr;
    }
    DIR* dir = ::fdopendir(dir_fd);
    if (dir == nullptr) {
        ::close(dir_fd);
    }
    return dir;
}

// Removes the entry |name| (|st| its own status) of the folder open as
// dir_fd, and logs it.
bool remove_leftover(int dir_fd, const std::string& folder, const std::string& name,
                     const struct stat& st) {
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0) {
        debug_log(2, "Cannot remove %s/%s: %s\n", folder.c_str(), name.c_str(),
                  std::strerror(errno));
        return false;
    }
    debug_log(4, "> Removed leftover file %s/%s (%lld bytes)\n", folder.c_str(), name.c_str(),
              static_cast<long long>(st.st_size));
    return true;
}

}  // namespace

bool is_store_leftover_name(const std::string& name) {
    if (is_stored_file_name(name)) {
        return true;
    }
    return name.size() > kPartSuffixLength &&
           name.compare(name.size() - kPartSuffixLength, kPartSuffixLength, kPartSuffix) == 0 &&
           is_stored_file_name(name.substr(0, name.size() - kPartSuffixLength));
}

bool is_store_side_file_name(const std::string& name, std::string& stored) {
    for (const char* suffix : kDatabaseSideSuffixes) {
        const size_t length = std::strlen(suffix);
        if (name.size() > length && name.compare(name.size() - length, length, suffix) == 0 &&
            is_stored_file_name(name.substr(0, name.size() - length))) {
            stored = name.substr(0, name.size() - length);
            return true;
        }
    }
    return false;
}

int remove_store_leftovers(const std::string& folder, const LeftoverFilter& spare) {
    int dir_fd = -1;
    DIR* dir = open_folder(folder, dir_fd);
    if (dir == nullptr) {
        return -1;
    }
    // Names first, removals after: removing while reading may skip entries.
    std::set<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        if (is_store_leftover_name(entry->d_name)) {
            names.insert(entry->d_name);
        }
    }
    if (spare && !spare(names)) {
        ::closedir(dir);
        return -1;
    }
    int removed = 0;
    for (const std::string& name : names) {
        struct stat st;
        // Relative to the open folder and without following a link: what is
        // examined and removed is the entry itself.
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            debug_log(3, "Left alone in %s: %s is not a regular file\n", folder.c_str(),
                      name.c_str());
            continue;
        }
        if (remove_leftover(dir_fd, folder, name, st)) {
            ++removed;
        }
    }
    ::closedir(dir);  // closes dir_fd too
    return removed;
}

int recover_store_journals(const std::string& folder) {
    int dir_fd = -1;
    DIR* dir = open_folder(folder, dir_fd);
    if (dir == nullptr) {
        return -1;
    }
    // Stored name to the names of what lies beside it.
    std::map<std::string, std::vector<std::string>> sides;
    while (const dirent* entry = ::readdir(dir)) {
        std::string stored;
        if (is_store_side_file_name(entry->d_name, stored)) {
            sides[stored].push_back(entry->d_name);
        }
    }
    int done = 0;
    for (const auto& [stored, names] : sides) {
        struct stat st;
        bool regular = true;
        for (const std::string& name : names) {
            if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                !S_ISREG(st.st_mode)) {
                regular = false;
            }
        }
        const bool has_main = ::fstatat(dir_fd, stored.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (!regular || (has_main && !S_ISREG(st.st_mode))) {
            debug_log(3, "Left alone in %s: %s or what lies beside it is not a regular file\n",
                      folder.c_str(), stored.c_str());
            continue;
        }
        const int format = NoteDocument::GetFormatFromExtension(stored);
        if (has_main && (format == kFormatSqlite || format == kFormatSqliteEnc)) {
            const std::string path = folder + "/" + stored;
            const bool hot = has_unrecovered_side_files(path);
            CppSQLite3Exception err;
            if (!recover_database_file(path, &err)) {
                debug_log(2, "Cannot recover the document %s from its journal: %s\n", path.c_str(),
                          err.Message());
                continue;
            }
            debug_log(4,
                      hot ? "> Recovered the document %s from its journal\n"
                          : "> Removed the empty journal files of %s\n",
                      path.c_str());
            ++done;
            continue;
        }
        // Beside no document, or one that SQLite never opens: nothing to
        // recover them into.
        for (const std::string& name : names) {
            if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                continue;
            }
            if (remove_leftover(dir_fd, folder, name, st)) {
                ++done;
            }
        }
    }
    ::closedir(dir);  // closes dir_fd too
    return done;
}

void clean_document_store(ServerStorage& storage, const std::string& temp_dir) {
    if (!lock_store(storage.sync_dir())) {
        debug_log(3,
                  "The document store %s is in use by another server process: leftovers are "
                  "not removed\n",
                  storage.sync_dir().c_str());
        return;
    }
    remove_store_leftovers(temp_dir, nullptr);

    // Only the folder's names are held: the rows are read one at a time.
    remove_store_leftovers(storage.sync_dir(), [&](std::set<std::string>& names) {
        if (storage.DropNamedFiles(names)) {
            return true;
        }
        debug_log(2, "Cannot list the documents: stored files are not checked\n");
        return false;
    });
    recover_store_journals(storage.sync_dir());
    share_store_lock();
}
