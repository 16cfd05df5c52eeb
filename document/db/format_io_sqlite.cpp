// FormatIO_Sqlite: the object, its connections, the transaction model, sizes,
// probes and the copy of the open database.

#include "document/db/format_io_sqlite.h"

#include <sqlite3.h>

#include <new>

#include "document/db/document_hardening.h"
#include "document/db/sql_bound.h"
#include "document/db/sqlite_document_schema.h"
#include "document/note_node.h"
#include "foundation/debug_log.h"
#include "foundation/file64.h"
#include "foundation/file_utils.h"

namespace {

// The process-wide statement trace that every load installs; set before
// documents are loaded, read without a lock.
CppSQLite3DB::TraceCallback g_trace_callback = nullptr;
void* g_trace_context = nullptr;

}  // namespace

std::unique_ptr<FormatIO_Base> FormatIO_Sqlite::Create() {
    return std::unique_ptr<FormatIO_Base>(new (std::nothrow) FormatIO_Sqlite());
}

// Both calls go to the connection object and not to an open database, so they are made once here
// and hold for whichever file db_ opens later.
FormatIO_Sqlite::FormatIO_Sqlite() {
    stored_format_version = -1;
    db_.SetStatementCache(kKeptStatements);
    work_bound_.Attach(db_);
}

FormatIO_Sqlite::~FormatIO_Sqlite() {
    Close();
}

// The pair is read in OpenConnection, so a connection that is already open keeps the trace it was
// opened with. Backup targets and copies pass through OpenConnection as well and are traced too.
void FormatIO_Sqlite::SetTraceCallback(CppSQLite3DB::TraceCallback callback, void* context) {
    g_trace_callback = callback;
    g_trace_context = context;
}

// sqlite3_config is not thread-safe: call this while no other thread uses SQLite, and best before
// the first connection is opened.
void FormatIO_Sqlite::SetLogCallback(void (*callback)(void*, int, const char*), void* context) {
    sqlite3_config(SQLITE_CONFIG_LOG, callback, context);
}

// The mark is sticky: a later statement that succeeds does not clear it, only ForgetFailures does.
// Callers may pass a holder that did not fail, as SetAllExpanded does.
void FormatIO_Sqlite::NoteFailure(const CppSQLite3Exception& err) {
    if (leaves_work_undone(err.Code())) {
        writes_lost_ = true;
    }
}

// This only answers and logs. It neither rolls back nor clears the marks, so each later commit
// attempt is refused too until ForgetFailures runs.
bool FormatIO_Sqlite::RefuseCommit(const char* operation) {
    if (!writes_lost_ && !work_bound_.Tripped()) {
        return false;
    }
    debug_log(2,
              "Sqlite format [%s]: a change since the last save was not carried out whole, "
              "nothing is committed\n",
              operation);
    return true;
}

void FormatIO_Sqlite::NoteReadFailure(const CppSQLite3Exception& err) {
    if (err.Code() == 0) {
        return;
    }
    // The first code wins: if a read fails with SQLITE_BUSY (5) and a later one with
    // SQLITE_CORRUPT (11), ReadFailure still answers 5. NoteFailure below sees both, so the second
    // can still block the commit.
    if (read_failure_ == 0) {
        read_failure_ = err.Code();
    }
    NoteFailure(err);
}

// Call this only once the transaction the marks describe has ended. Clearing them while its
// incomplete writes are still pending would let RefuseCommit pass them.
void FormatIO_Sqlite::ForgetFailures() {
    writes_lost_ = false;
    read_failure_ = 0;
    work_bound_.ClearTripped();
}

void FormatIO_Sqlite::RefreshPageLimit() {
    if (!db_.IsOpen()) {
        return;
    }
    CppSQLite3Exception err;
    if (!apply_page_limit(db_, load_limits.write_allowance, db_bytes_, &err)) {
        debug_log(2, "Sqlite format [page limit]: Error: %s\n", err.Message());
    }
}

// --- Connections --------------------------------------------------------------

bool FormatIO_Sqlite::KeyConnection(CppSQLite3DB& db, const std::string& key,
                                    CppSQLite3Exception* err) {
    if (key.empty()) {
        return true;
    }
    // OpenConnection returns at once when keying fails, without closing db, so KeyConnection has
    // to close it to keep the rule that a failed open leaves a closed connection. An override
    // needs to do the same.
    db.Close();
    CppSQLite3Exception::Report(err, SQLITE_MISUSE, "this format has no page codec");
    return false;
}

bool FormatIO_Sqlite::OpenConnection(CppSQLite3DB& db, const std::string& path,
                                     const std::string& key, CppSQLite3Exception* err) {
    db.SetBusyTimeout(kBusyTimeoutMs);
    if (!db.Open(path.c_str(), err)) {
        return false;
    }
    if (!key.empty() && !KeyConnection(db, key, err)) {
        return false;
    }
    // Before the first statement: the file is untrusted. The cache's
    // statement is the first, and reads the schema under the rest.
    if (!harden_document_connection(db, err) ||
        !limit_document_connection(db, load_limits.max_sql_value_bytes, err) ||
        !size_document_cache(db, err)) {
        db.Close();
        return false;
    }
    // Installed last, so the statements that set up the connection above do not show up in the
    // trace.
    if (g_trace_callback) {
        db.SetTrace(g_trace_callback, g_trace_context);
    }
    return true;
}

void FormatIO_Sqlite::RememberFileIdentity() {
    have_identity_ = get_file_identity(db_path_, file_device_, file_inode_);
}

// Comparing device and inode also recognises the document under another name, such as a hard link.
// A path whose identity cannot be read counts as a different file, which is the normal case for a
// target that does not exist yet.
bool FormatIO_Sqlite::IsOwnFile(const std::string& path) const {
    if (!db_.IsOpen() || !have_identity_) {
        return false;
    }
    uint64_t device = 0;
    uint64_t inode = 0;
    return get_file_identity(path, device, inode) && device == file_device_ && inode == file_inode_;
}

// --- Transactions ---------------------------------------------------------------

void FormatIO_Sqlite::Close() {
    const auto op = BoundOperation();
    // BeginTransaction starts nothing for a read-only document, so there is nothing to roll back.
    if (!read_only) {
        if (in_transaction_ && db_.IsOpen()) {
            CppSQLite3Exception err;
            db_.Execute("ROLLBACK", &err);
            if (err.Code() != 0) {
                debug_log(2, "%s\n", err.Message());
            }
        }
        in_transaction_ = false;
    }
    if (db_.Close() != SQLITE_OK) {
        debug_log(2, "Failed to close the sqlite database\n");
    }
    have_identity_ = false;
    // The rollback has discarded what the marks referred to. The read failure goes with them, so a
    // caller that needs ReadFailure must ask before closing.
    ForgetFailures();
}

// Pass a fresh holder: one that already carries an error runs no further statement. With a null
// holder a failure is neither logged nor reported. After a successful commit the caller has to
// begin the next transaction itself, since in_transaction_ does not change here.
void FormatIO_Sqlite::CommitTransaction(CppSQLite3Exception* err) {
    const auto op = BoundOperation();
    db_.Execute("COMMIT TRANSACTION", err);
    if (err && err->Code() != 0) {
        debug_log(2, "%s\n", err->Message());
    }
}

bool FormatIO_Sqlite::CommitTransaction() {
    CppSQLite3Exception err;
    CommitTransaction(&err);
    return err.Code() == 0;
}

void FormatIO_Sqlite::BeginTransaction(CppSQLite3Exception* err) {
    const auto op = BoundOperation();
    // The holder stays untouched, so the bool form answers true for a read-only document although
    // no transaction was opened.
    if (read_only) {
        return;
    }
    // BEGIN EXCLUSIVE takes the file lock immediately, so a conflict shows here and not at the
    // first edit. Plain BEGIN takes no lock until a statement needs one, which is what lets other
    // connections work on the file.
    db_.Execute(shared_access ? "BEGIN" : "BEGIN EXCLUSIVE", err);
    if (err && err->Code() != 0) {
        debug_log(2, "%s\n", err->Message());
    }
}

bool FormatIO_Sqlite::BeginTransaction() {
    CppSQLite3Exception err;
    BeginTransaction(&err);
    return err.Code() == 0;
}

// --- Sizes and probes -------------------------------------------------------------

int64_t FormatIO_Sqlite::GetFileSize() {
    const auto op = BoundOperation();
    if (!db_.IsOpen()) {
        return -1;
    }
    CppSQLite3Exception err;
    int64_t pages = -1;
    int64_t page_size = -1;
    {
        CppSQLite3Query q = db_.ExecuteQuery("PRAGMA page_count", &err);
        if (!q.Eof()) {
            pages = q.GetInt64(0, -1);
        }
    }
    {
        CppSQLite3Query q = db_.ExecuteQuery("PRAGMA page_size", &err);
        if (!q.Eof()) {
            page_size = q.GetInt64(0, -1);
        }
    }
    if (pages < 0 || page_size < 0) {
        return -1;
    }
    return pages * page_size;
}

bool FormatIO_Sqlite::NeedsHashUpdate() {
    const auto op = BoundOperation();
    struct HashProbe {
        const char* sql;
        const char* message;
    };
    // Both tests are needed: LENGTH(NULL) is NULL, so the comparison with 0 alone would pass over
    // rows whose value was never set. LIMIT 1 ends each scan at the first gap.
    static constexpr HashProbe kProbes[] = {
        {"SELECT note_id FROM notes WHERE hash IS NULL OR LENGTH(hash)=0 LIMIT 1",
         "Sqlite format [count hash1]: Error: %s\n"},
        {"SELECT note_id FROM notes WHERE hash_html IS NULL OR LENGTH(hash_html)=0 LIMIT 1",
         "Sqlite format [count hash2]: Error: %s\n"},
        {"SELECT att_id FROM attachments WHERE hash IS NULL OR LENGTH(hash)=0 LIMIT 1",
         "Sqlite format [count hash3]: Error: %s\n"},
        {"SELECT att_id FROM attachments WHERE att_code IS NULL OR LENGTH(att_code)=0 LIMIT 1",
         "Sqlite format [count hash3]: Error: %s\n"},
    };
    // One holder for the four probes: after a failure the later ones yield
    // no rows and log it again.
    CppSQLite3Exception err;
    for (const HashProbe& probe : kProbes) {
        CppSQLite3Query q = db_.ExecuteQuery(probe.sql, &err);
        if (err.Code() != 0) {
            debug_log(2, probe.message, err.Message());
            continue;
        }
        if (!q.Eof()) {
            return true;
        }
    }
    // Also reached when a probe failed, so false means that no gap was found, not that all four
    // tables were checked.
    return false;
}

namespace {

// count(*) of a statement bound with one ID; false (logged, the failure in
// |err|) on failure.
bool count_rows(CppSQLite3DB& db, const char* sql, const std::string& id, const char* message,
                int64_t& count, CppSQLite3Exception& err) {
    BoundQuery q(db, sql, {id}, &err);
    if (err.Code() != 0) {
        debug_log(2, message, err.Message());
        return false;
    }
    // On failure |count| is left as the caller set it, which is why the callers start it at 0.
    count = q.Eof() ? 0 : q.Row().GetInt64(0, 0);
    return true;
}

}  // namespace

bool FormatIO_Sqlite::HasNote(NoteNode& note) {
    const auto op = BoundOperation();
    int64_t count = 0;
    CppSQLite3Exception err;
    if (!count_rows(db_, "SELECT count(*) FROM notes WHERE note_id=?", note.id,
                    "Sqlite format [has note]: Error: %s\n", count, err)) {
        // The false returned here looks the same as "no such note"; recording the failure lets the
        // caller tell them apart through ReadFailure.
        NoteReadFailure(err);
        return false;
    }
    return count > 0;
}

bool FormatIO_Sqlite::HasAttachments(NoteNode& note) {
    const auto op = BoundOperation();
    int64_t count = 0;
    CppSQLite3Exception err;
    if (!count_rows(db_, "SELECT count(*) FROM attachments WHERE note_id=?", note.id,
                    "Sqlite format [has att.]: Error: %s\n", count, err)) {
        NoteReadFailure(err);
        return false;
    }
    return count > 0;
}

// --- Copies -----------------------------------------------------------------------------

bool FormatIO_Sqlite::BackupInto(CppSQLite3DB& target) {
    // A read-only document has no transaction of its own to commit.
    const bool restart = in_transaction_ && !read_only;
    // The backup has to commit first, so a transaction with lost writes must stop it here;
    // otherwise the incomplete edits would become permanent as a side effect of copying.
    if (restart && RefuseCommit("backup")) {
        return false;
    }
    // SQLite does not copy from a connection that is in the middle of a write transaction, so the
    // edits are committed first. This makes them permanent in the document's own file: closing
    // without a save after a backup rolls back only what was edited since the backup.
    if (restart) {
        debug_log(4, "Backup sqlite: document changes commit\n");
        if (!CommitTransaction()) {
            // The copy would lack the edits; the transaction is still open
            // unless SQLite rolled it back.
            if (sqlite3_get_autocommit(db_.Handle())) {
                // Autocommit being on means that no transaction is open. In the other case a BEGIN
                // would fail, because SQLite does not nest them.
                BeginTransaction();
            }
            return false;
        }
        debug_log(4, "Backup sqlite: document changes commited\n");
    }
    debug_log(4, "Backup sqlite: init backup from document\n");
    bool ok = false;
    sqlite3_backup* backup = sqlite3_backup_init(target.Handle(), "main", db_.Handle(), "main");
    if (backup) {
        debug_log(4, "Backup sqlite: database inited\n");
        // -1 asks for all pages in a single step, so success is SQLITE_DONE; SQLITE_OK would mean
        // that pages remain. The finish call is due even after a failed step, as it releases the
        // backup object, and its result is checked separately.
        const int step = sqlite3_backup_step(backup, -1);
        debug_log(4, "Backup sqlite: backup copying done\n");
        const int finish = sqlite3_backup_finish(backup);
        debug_log(4, "Backup sqlite: backup finished\n");
        ok = step == SQLITE_DONE && finish == SQLITE_OK;
    }
    if (!ok) {
        // The backup calls leave their errors on the destination connection, so the message is
        // read from the target and not from db_.
        debug_log(2, "Backup sqlite: copy failed: %s\n", sqlite3_errmsg(target.Handle()));
    }
    if (restart) {
        debug_log(4, "Backup sqlite: document transaction restart\n");
        // Begun again whether or not the copy worked, because later per-note writes rely on an
        // open transaction to stay uncommitted until a save.
        BeginTransaction();
        debug_log(4, "Backup sqlite: document transaction restarted\n");
    }
    return ok;
}

bool FormatIO_Sqlite::BackupTo(const std::string& path) {
    const auto op = BoundOperation();
    debug_log(4, "Backup sqlite document start\n");
    // Checked before the target is opened, since the copy replaces everything in the target
    // database.
    if (IsOwnFile(path)) {
        debug_log(2, "Backup sqlite: the target is the document's own file\n");
        return false;
    }
    // Taken before the open, which may create the file. Only a target that was not there before is
    // removed after a failure; a file that already existed is left in place.
    const bool existed = File64::Exists(path);
    bool ok = false;
    {
        // The inner scope ends the target connection before the file may be removed below.
        CppSQLite3DB target;
        CppSQLite3Exception err;
        if (!OpenConnection(target, path, "", &err)) {
            debug_log(2, "Backup sqlite failed to open backup database\n");
        } else {
            debug_log(4, "Backup sqlite database opened\n");
            ok = BackupInto(target);
            // Close stands first so that it runs even when the copy failed; the other way round, a
            // false ok would skip it.
            ok = target.Close() == SQLITE_OK && ok;
        }
    }
    if (!ok && !existed) {
        File64::Remove(path);
    }
    debug_log(4, "Backup sqlite document end\n");
    return ok;
}

// Works in two stages: BackupTo, which a derived class may override, writes the full copy, and a
// second connection then edits that copy. The document's own rows keep their ID and deletion
// records, though its pending edits are committed by the backup.
bool FormatIO_Sqlite::BackupAsNewDocument(const std::string& path, const std::string& new_doc_id) {
    const auto op = BoundOperation();
    if (!BackupTo(path)) {
        return false;
    }
    // The copy, keyed like the document, becomes the other document in one
    // transaction; a copy that cannot be made over would carry the
    // document's own identity and is removed.
    CppSQLite3DB copy;
    // The copy holds whatever the document's schema holds: its statements
    // run under this operation's deadline too.
    work_bound_.Attach(copy);
    CppSQLite3Exception err;
    if (OpenConnection(copy, path, password_, &err)) {
        // The statements share one holder, so the first failure stops those after it and decides
        // between COMMIT and ROLLBACK at the end.
        copy.Execute("BEGIN EXCLUSIVE", &err);
        // The subquery finds the id of the existing doc_UID row so that REPLACE overwrites that
        // row instead of adding a second one. The name is bound twice, once for the subquery and
        // once for opt_name.
        execute_bound(copy,
                      "INSERT OR REPLACE INTO options (id, opt_name, opt_value) VALUES ((select id "
                      "from options where opt_name = ?), ?, ?)",
                      {"doc_UID", "doc_UID", new_doc_id}, &err);
        copy.Execute("DELETE FROM deletions", &err);
        copy.Execute("DELETE FROM deletions_attachments", &err);
        // No holder is passed because err may already have failed, and a failed holder would keep
        // the ROLLBACK from running.
        copy.Execute(err.Code() == 0 ? "COMMIT" : "ROLLBACK", nullptr);
    }
    const bool closed = copy.Close() == SQLITE_OK;
    if (err.Code() != 0 || !closed) {
        debug_log(2, "Backup sqlite: the copy cannot become a new document: %s\n", err.Message());
        // The journal goes too: SQLite could take a leftover one for the journal of a database
        // later created at the same path. Unlike in BackupTo, the file is removed even if the path
        // existed before, as its old content has already been overwritten.
        File64::Remove(path + "-journal");
        File64::Remove(path);
        return false;
    }
    return true;
}

// The work is done on db_ itself, so unsaved edits of a document that was open are rolled back by
// the first Close. No transaction is begun, so BackupInto goes straight to the copy. The
// class-qualified BackupTo call bypasses an override in a derived class, which would otherwise
// decide how the target is written.
bool FormatIO_Sqlite::ConvertToPlain(const std::string& in_path, const std::string& out_path,
                                     const std::string& password) {
    const auto op = BoundOperation();
    Close();
    CppSQLite3Exception err;
    if (!OpenConnection(db_, in_path, password, &err)) {
        return false;
    }
    db_path_ = in_path;
    // Without the identity IsOwnFile would answer false, and BackupTo could not refuse an out_path
    // that names the input file.
    RememberFileIdentity();
    // The plain copy: the target connection carries no key.
    const bool ok = FormatIO_Sqlite::BackupTo(out_path);
    Close();
    return ok;
}

// --- Whole-file operations ------------------------------------------------------------

void FormatIO_Sqlite::ExpandAll() {
    SetAllExpanded(true);
}

void FormatIO_Sqlite::CollapseAll() {
    SetAllExpanded(false);
}

// Changes the stored rows only, not the notes in memory. Within the document transaction the
// change stays uncommitted until the next save.
void FormatIO_Sqlite::SetAllExpanded(bool expanded) {
    const auto op = BoundOperation();
    const char* step = expanded ? "expand all" : "collapse all";
    if (RefuseWrite(step)) {
        return;
    }
    CppSQLite3Exception err;
    db_.Execute(
        expanded ? "UPDATE notes_tree SET is_expanded=1" : "UPDATE notes_tree SET is_expanded=0",
        &err);
    NoteFailure(err);
    if (err.Code() != 0) {
        debug_log(2, "Sqlite format [%s]: Sql failed! Error: %s\n", step, err.Message());
    }
}

bool FormatIO_Sqlite::Compact(std::string& error) {
    const auto op = BoundOperation();
    // A NULL note_id compared with a non-empty list yields NULL and keeps the row, but NOT IN over
    // an empty notes table is true even for NULL. The extra test in the first statement keeps such
    // properties in that case too.
    static constexpr const char* kOrphanDeletes[] = {
        "DELETE FROM custom_properties WHERE note_id NOT IN (SELECT note_id FROM notes) AND "
        "note_id NOT NULL",
        "DELETE FROM tags_notes WHERE note_id NOT IN (SELECT note_id FROM notes)",
        "DELETE FROM attachments WHERE note_id NOT IN (SELECT note_id FROM notes)",
        "DELETE FROM images WHERE note_id NOT IN (SELECT note_id FROM notes)",
        "DELETE FROM formatting WHERE note_id NOT IN (SELECT note_id FROM notes)",
        "DELETE FROM links WHERE note_id NOT IN (SELECT note_id FROM notes)",
        "DELETE FROM tasks WHERE note_id NOT IN (SELECT note_id FROM notes)",
    };
    if (RefuseWrite("compact")) {
        error = "read-only document";
        return false;
    }
    // Compacting commits the pending edits, so the same refusal applies as for a save or a backup.
    if (in_transaction_ && RefuseCommit("compact database")) {
        error = "a change since the last save was not carried out whole";
        return false;
    }
    CppSQLite3Exception err;
    for (const char* sql : kOrphanDeletes) {
        db_.ExecuteQuery(sql, &err);
        if (err.Code() != 0) {
            debug_log(2, "%s\n", err.Message());
        }
    }
    // VACUUM cannot run inside a transaction, so the edits and the orphan deletes are committed
    // first. As with a backup, closing without a save no longer undoes them.
    if (in_transaction_) {
        db_.Execute("COMMIT TRANSACTION", &err);
        if (err.Code() != 0) {
            debug_log(2, "%s\n", err.Message());
        }
    }
    db_.ExecuteQuery("REINDEX", &err);
    if (err.Code() != 0) {
        debug_log(2, "Sqlite format [compact database]: Error: %s\n", err.Message());
    }
    // A holder that failed before runs no further query.
    if (err.Code() == 0) {
        vacuum_document(db_, &err);
    }
    if (err.Code() != 0) {
        debug_log(2, "Sqlite format [compact database]: Error: %s\n", err.Message());
    }
    if (err.Code() != 0) {
        error = err.Message();
        if (in_transaction_) {
            BeginTransaction();
        }
        return false;
    }
    // Vacuuming may have changed the number of pages, so the limit is set again from the new size.
    RefreshPageLimit();
    if (in_transaction_) {
        // A holder of its own, so that a failed BEGIN is reported to the caller: without a
        // transaction, later edits would be committed one by one.
        CppSQLite3Exception begin;
        BeginTransaction(&begin);
        if (begin.Code() != 0) {
            debug_log(2, "Sqlite format [compact database]: Error: %s\n", begin.Message());
            error = begin.Message();
            return false;
        }
    }
    return true;
}

float FormatIO_Sqlite::GetFreePercent() {
    const auto op = BoundOperation();
    // The answers that are no percentage.
    constexpr float kNoDatabase = -1.0f;
    constexpr float kQueryFailed = -2.0f;
    // The page count taken when the database does not answer it.
    constexpr int64_t kUnknownPageCount = 10000;
    if (!db_.IsOpen()) {
        return kNoDatabase;
    }
    CppSQLite3Exception err;
    int64_t pages = kUnknownPageCount;
    int64_t free_pages = 0;
    {
        CppSQLite3Query q = db_.ExecuteQuery("PRAGMA page_count", &err);
        if (err.Code() != 0) {
            debug_log(2, "%s\n", err.Message());
        }
        if (!q.Eof()) {
            pages = q.GetInt64(0, kUnknownPageCount);
        }
    }
    {
        CppSQLite3Query q = db_.ExecuteQuery("PRAGMA freelist_count", &err);
        if (!q.Eof()) {
            free_pages = q.GetInt64(0, 0);
        }
    }
    if (err.Code() != 0) {
        debug_log(2, "Sqlite format [compact database]: Error: %s\n", err.Message());
        return kQueryFailed;
    }
    // Guards the division below; a database to which nothing has been written has no pages.
    if (pages <= 0) {
        return 0.0f;
    }
    // The product is formed in 64-bit integers before the conversion. With 50 free pages out of
    // 200 it is 5000 / 200 = 25. Results are zero or more, so they cannot be mistaken for the two
    // negative answers.
    return static_cast<float>(free_pages * 100) / static_cast<float>(pages);
}
