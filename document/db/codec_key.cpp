#include "document/db/codec_key.h"

#include <openssl/crypto.h>
#include <sqlite3.h>

#include "document/db/codec_vfs.h"
#include "foundation/safe_file.h"

int codec_key_database(sqlite3* db, const void* password, int length) {
    if (!db) {
        return SQLITE_MISUSE;
    }
    if (length <= 0) {
        return SQLITE_OK;  // no key: the database stays plain
    }
    CodecKeyControl control;
    if (!codec_key_from_password(password, length, control.key)) {
        return SQLITE_ERROR;
    }
    int rc = sqlite3_file_control(db, "main", kCodecFileControlKey, &control);
    OPENSSL_cleanse(control.key.data(), control.key.size());
    if (rc == SQLITE_NOTFOUND) {
        return SQLITE_ERROR;  // not opened through the codec VFS
    }
    if (rc != SQLITE_OK) {
        return rc;
    }
    // Temporary tables, indexes, sorts and statement journals of a keyed
    // connection would otherwise reach temporary files in plain.
    return sqlite3_exec(db, "PRAGMA temp_store=MEMORY", nullptr, nullptr, nullptr);
}

namespace {

bool fail(CppSQLite3Exception* err, int code, const char* text) {
    CppSQLite3Exception::Report(err, code, text);
    return false;
}

// Runs the backup from |source| into the keyed, freshly made |dest|.
bool backup_into(sqlite3* source, sqlite3* dest, CppSQLite3Exception* err) {
    // The copy is a scratch file until it is renamed into place, and the
    // rename is flushed by the writer: no journal and no syncs of its own.
    int rc = sqlite3_exec(dest, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF", nullptr, nullptr,
                          nullptr);
    if (rc != SQLITE_OK) {
        return fail(err, rc, sqlite3_errmsg(dest));
    }
    sqlite3_backup* backup = sqlite3_backup_init(dest, "main", source, "main");
    if (!backup) {
        return fail(err, sqlite3_errcode(dest), sqlite3_errmsg(dest));
    }
    int step = sqlite3_backup_step(backup, -1);
    rc = sqlite3_backup_finish(backup);
    if (step != SQLITE_DONE) {
        return fail(err, step, sqlite3_errstr(step));
    }
    if (rc != SQLITE_OK) {
        return fail(err, rc, sqlite3_errmsg(dest));
    }
    return true;
}

}  // namespace

bool codec_copy_database(sqlite3* source, const std::string& target, const void* password,
                         int length, CppSQLite3Exception* err) {
    if (!source) {
        return fail(err, CPPSQLITE_ERROR, "Database not open");
    }
    const char* vfs = codec_vfs_name();
    if (!vfs) {
        return fail(err, SQLITE_ERROR, "the page codec is not available");
    }
    SafeFileWriter out;
    if (!out.Open(target, replacement_file_mode(target))) {
        return fail(err, SQLITE_CANTOPEN, "cannot create the copy");
    }
    sqlite3* dest = nullptr;
    int rc = sqlite3_open_v2(out.PartPath().c_str(), &dest, SQLITE_OPEN_READWRITE, vfs);
    bool ok = rc == SQLITE_OK;
    if (!ok) {
        fail(err, rc, dest ? sqlite3_errmsg(dest) : sqlite3_errstr(rc));
    }
    if (ok) {
        rc = codec_key_database(dest, password, length);
        ok = rc == SQLITE_OK || fail(err, rc, sqlite3_errstr(rc));
    }
    ok = ok && backup_into(source, dest, err);
    rc = sqlite3_close(dest);  // no statement of its own is left
    if (ok && rc != SQLITE_OK) {
        ok = fail(err, rc, sqlite3_errstr(rc));
    }
    if (!ok) {
        out.Abort();
        return false;
    }
    if (!out.Commit()) {
        return fail(err, SQLITE_IOERR, "cannot move the copy into place");
    }
    return true;
}
