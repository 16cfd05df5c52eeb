#include "document/db/database_snapshot.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "document/db/codec_vfs.h"
#include "document/db/cpp_sqlite3_db.h"
#include "document/db/document_hardening.h"
#include "foundation/disk_room.h"
#include "foundation/file_utils.h"

namespace {

constexpr char kJournalSuffix[] = "-journal";
constexpr char kWalSuffix[] = "-wal";
constexpr char kShmSuffix[] = "-shm";
// Bytes copied at a time.
constexpr size_t kCopyBlock = 256 * 1024;
// How long recovery waits for a lock another connection holds: a caller
// holds the document, so there is none to wait for but a passing one.
constexpr int kRecoveryBusyTimeoutMs = 1000;

bool fail(CppSQLite3Exception* err, int code, const std::string& text) {
    CppSQLite3Exception::Report(err, code, text.c_str());
    return false;
}

// What lies at |path|: -1 nothing (or no regular file, which SQLite would
// not use either), else the size; |first| gets the first byte (0 when empty).
int64_t side_file(const std::string& path, unsigned char& first) {
    first = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    int64_t size = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        size = static_cast<int64_t>(st.st_size);
        if (size > 0 && ::pread(fd, &first, 1, 0) != 1) {
            first = 1;  // unreadable: taken as holding something
        }
    }
    ::close(fd);
    return size;
}

// SQLite's test for a journal that may hold a transaction: it exists and its
// first byte is not zero (a zeroed or empty one is ignored).
bool journal_has_content(const std::string& path) {
    unsigned char first = 0;
    return side_file(path + kJournalSuffix, first) > 0 && first != 0;
}

bool wal_has_content(const std::string& path) {
    unsigned char first = 0;
    return side_file(path + kWalSuffix, first) > 0;
}

// Removes a side file that holds nothing SQLite would read, as a regular
// file only.
void remove_if_empty(const std::string& path, bool zeroed_counts_empty) {
    unsigned char first = 0;
    const int64_t size = side_file(path, first);
    if (size == 0 || (size > 0 && zeroed_counts_empty && first == 0)) {
        ::unlink(path.c_str());
    }
}

// Opens |path| through the codec VFS without ever creating it, hardened; |db|
// owns the connection afterwards, also after a failure.
bool open_existing(const std::string& path, int flags, std::unique_ptr<CppSQLite3DB>& db,
                   CppSQLite3Exception* err) {
    const char* vfs = codec_vfs_name();
    if (vfs == nullptr) {
        return fail(err, SQLITE_ERROR, "the page codec is not available");
    }
    sqlite3* handle = nullptr;
    // A name starting "file:" would be read as a URI: made relative, as the
    // wrapper's Open does.
    std::string name = path.compare(0, 5, "file:") == 0 ? "./" + path : path;
    const int rc = sqlite3_open_v2(name.c_str(), &handle, flags, vfs);
    db = std::make_unique<CppSQLite3DB>(handle);
    if (rc != SQLITE_OK) {
        return fail(err, rc, handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
    }
    sqlite3_extended_result_codes(handle, 1);
    return harden_document_connection(*db, err);
}

}  // namespace

bool has_unrecovered_side_files(const std::string& path) {
    return journal_has_content(path) || wal_has_content(path);
}

bool recover_database_file(const std::string& path, CppSQLite3Exception* err) {
    int read_rc = SQLITE_OK;
    std::string read_text;
    bool hot_left = false;
    bool writer = false;
    {
        std::unique_ptr<CppSQLite3DB> db;
        if (!open_existing(path, SQLITE_OPEN_READWRITE, db, err)) {
            return false;
        }
        sqlite3_busy_timeout(db->Handle(), kRecoveryBusyTimeoutMs);
        // The first read transaction is where SQLite recovers the file. This
        // statement reads the header alone: the schema stored in the file is
        // not parsed. An encrypted file (this connection has no key) or one
        // that is no database fails here with SQLITE_NOTADB, after the
        // recovery: that is no failure of the recovery.
        char* message = nullptr;
        read_rc = sqlite3_exec(db->Handle(), "PRAGMA schema_version", nullptr, nullptr, &message);
        if (message != nullptr) {
            read_text = message;
            sqlite3_free(message);
        }
        // A journal with content is hot unless a writer holds the reserved
        // lock (its journal is then live, and the file its last commit).
        sqlite3_file* file = nullptr;
        int reserved = 0;
        if (sqlite3_file_control(db->Handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) ==
                SQLITE_OK &&
            file != nullptr && file->pMethods != nullptr &&
            file->pMethods->xCheckReservedLock(file, &reserved) == SQLITE_OK) {
            writer = reserved != 0;
        }
        hot_left = !writer && journal_has_content(path);
        // Closing the last connection checkpoints a write-ahead log into the
        // file and removes it.
        db->Close();
    }
    if (hot_left || wal_has_content(path)) {
        return fail(err, read_rc != SQLITE_OK ? read_rc : SQLITE_ERROR,
                    "the journal or write-ahead log beside the file could not be recovered" +
                        (read_text.empty() ? std::string() : ": " + read_text));
    }
    if (!writer) {
        remove_if_empty(path + kJournalSuffix, true);
        remove_if_empty(path + kWalSuffix, false);
        unsigned char first = 0;
        if (side_file(path + kWalSuffix, first) < 0 && side_file(path + kShmSuffix, first) >= 0) {
            ::unlink((path + kShmSuffix).c_str());  // an index of no log
        }
    }
    return true;
}

DatabaseSnapshot::DatabaseSnapshot() = default;

DatabaseSnapshot::~DatabaseSnapshot() {
    Unlock();
}

void DatabaseSnapshot::Unlock() {
    if (file_ != nullptr) {
        file_->pMethods->xUnlock(file_, SQLITE_LOCK_NONE);
        file_ = nullptr;
    }
    db_.reset();
    size_ = 0;
}

bool DatabaseSnapshot::Open(const std::string& path, CppSQLite3Exception* err) {
    Unlock();
    if (!recover_database_file(path, err)) {
        return false;
    }
    if (!open_existing(path, SQLITE_OPEN_READONLY, db_, err)) {
        Unlock();
        return false;
    }
    sqlite3_file* file = nullptr;
    int rc = sqlite3_file_control(db_->Handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file);
    if (rc != SQLITE_OK || file == nullptr || file->pMethods == nullptr) {
        Unlock();
        return fail(err, rc != SQLITE_OK ? rc : SQLITE_ERROR, "no handle of the database file");
    }
    // The shared lock every reader of the file takes: no connection writes
    // the file while it is held. It is taken on the pager's own handle
    // behind the pager's back; the connection runs no statement meanwhile.
    rc = file->pMethods->xLock(file, SQLITE_LOCK_SHARED);
    if (rc != SQLITE_OK) {
        Unlock();
        return fail(err, rc, "the database file is being written");
    }
    file_ = file;
    // What SQLite checks before it reads under this lock: a journal with
    // content and no writer holding the file (the reserved lock) is hot.
    if (journal_has_content(path)) {
        int reserved = 0;
        rc = file->pMethods->xCheckReservedLock(file, &reserved);
        if (rc != SQLITE_OK || reserved == 0) {
            Unlock();
            return fail(err, rc != SQLITE_OK ? rc : SQLITE_ERROR,
                        "a hot journal lies beside the database file");
        }
    }
    if (wal_has_content(path)) {
        Unlock();
        return fail(err, SQLITE_ERROR, "a write-ahead log lies beside the database file");
    }
    sqlite3_int64 size = 0;
    rc = file->pMethods->xFileSize(file, &size);
    if (rc != SQLITE_OK || size < 0) {
        Unlock();
        return fail(err, rc != SQLITE_OK ? rc : SQLITE_ERROR, "cannot size the database file");
    }
    size_ = size;
    return true;
}

bool DatabaseSnapshot::CopyTo(int fd, CppSQLite3Exception* err) {
    if (file_ == nullptr) {
        return fail(err, CPPSQLITE_ERROR, "Database not open");
    }
    std::vector<char> block(kCopyBlock);
    for (int64_t offset = 0; offset < size_;) {
        const int want =
            static_cast<int>(std::min<int64_t>(static_cast<int64_t>(block.size()), size_ - offset));
        // A short read means the file shrank under the lock: no copy then.
        const int rc = file_->pMethods->xRead(file_, block.data(), want, offset);
        if (rc != SQLITE_OK) {
            return fail(err, rc, "cannot read the database file");
        }
        if (!write_all(fd, block.data(), static_cast<size_t>(want))) {
            note_write_failure(errno);
            const int code = errno == ENOSPC ? SQLITE_FULL : SQLITE_IOERR_WRITE;
            return fail(err, code, std::string("cannot write the copy: ") + std::strerror(errno));
        }
        offset += want;
    }
    return true;
}
