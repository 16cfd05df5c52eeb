/*
 * Keeps one password and uses it as the page key, leaving the reading and writing of notes to the
 * plain SQLite format. The key arrives through SetPassword or ApplySettings and must be set before
 * Load or BackupTo, which both refuse an empty one. ChangePassword replaces it once the file
 * itself has been re-keyed.
 */
#include "document/db/format_io_sqlite_enc.h"

#include <sqlite3.h>

#include <new>

#include "document/note_document.h"
#include "foundation/debug_log.h"
#include "foundation/safe_file.h"

std::unique_ptr<FormatIO_Base> FormatIO_SqliteEnc::Create() {
    return std::unique_ptr<FormatIO_Base>(new (std::nothrow) FormatIO_SqliteEnc());
}

FormatIO_SqliteEnc::~FormatIO_SqliteEnc() {
    NoteDocument::WipePassword(password_);
}

void FormatIO_SqliteEnc::ApplySettings(const FormatSettings& settings) {
    FormatIO_Sqlite::ApplySettings(settings);
    // Settings without a password keep the key set earlier; an empty one that is present replaces
    // it.
    if (settings.password) {
        SetPassword(*settings.password);
    }
}

int FormatIO_SqliteEnc::Load(const std::string& path, NoteDocument* doc, int insert_index) {
    // OpenForLoad reports a bad password only when one is set, so a missing one has to be answered
    // here. Returning early also skips the base load's Close.
    if (password_.empty()) {
        debug_log(3, "Error loading .qbde: no password given\n");
        return kLoadBadPassword;
    }
    return FormatIO_Sqlite::Load(path, doc, insert_index);
}

bool FormatIO_SqliteEnc::KeyConnection(CppSQLite3DB& db, const std::string& key,
                                       CppSQLite3Exception* err) {
    return db.Key(key.c_str(), err);
}

bool FormatIO_SqliteEnc::BackupTo(const std::string& path) {
    const auto op = BoundOperation();
    // Without a key the copy would be a plain file of an encrypted document.
    if (password_.empty()) {
        debug_log(2, "Backup sqlite: no password to key the copy with\n");
        return false;
    }
    // Commit puts a new file at the target path, which must not happen beneath the open
    // connection.
    if (IsOwnFile(path)) {
        debug_log(2, "Backup sqlite: the target is the document's own file\n");
        return false;
    }
    SafeFileWriter out;
    if (!out.Open(path)) {
        debug_log(2, "Backup sqlite failed to create the backup file\n");
        return false;
    }
    bool ok = false;
    {
        // Keyed before its first statement, so the first page written is
        // already encrypted.
        CppSQLite3DB target;
        CppSQLite3Exception err;
        if (!OpenConnection(target, out.PartPath(), password_, &err)) {
            debug_log(2, "Backup sqlite failed to open backup database: %s\n", err.Message());
        } else {
            ok = BackupInto(target);
            // Close stands first so that it runs even after a failed copy; either failure discards
            // the part file.
            ok = target.Close() == SQLITE_OK && ok;
        }
    }
    if (!ok) {
        out.Abort();
        return false;
    }
    if (!out.Commit()) {
        debug_log(2, "Backup sqlite failed to move the backup into place\n");
        return false;
    }
    return true;
}

bool FormatIO_SqliteEnc::ChangePassword(const std::string& password) {
    const auto op = BoundOperation();
    const bool restart = InTransaction() && !read_only;
    // A refused or failed commit ends the call with the old key still in use.
    if (restart && (RefuseCommit("ChangePassword") || !CommitTransaction())) {
        return false;
    }
    CppSQLite3Exception err;
    if (!Database().Rekey(password.c_str(), &err)) {
        debug_log(2, "Sqlite format [ChangePassword]: %s\n", err.Message());
        return false;
    }
    // Reached only after a successful re-key, so password_ keeps matching the file.
    NoteDocument::WipePassword(password_);
    password_ = password;
    RememberFileIdentity();  // the re-keyed file is a new one at the same path
    RefreshPageLimit();      // a setting of the connection, which was reopened
    if (restart) {
        BeginTransaction();
    }
    return true;
}
