/*
 * Keeps user accounts, document records and a log of deletions in one SQLite database, and moves
 * uploaded files into a store directory that the document rows refer to. Open prepares the file
 * and the schema and fills the users cache; the database operations then take mutex_, check that
 * the database is open and run statements with bound arguments. A change to a user goes to the
 * database first and to the cache after it, so a failed statement leaves both as they were. The
 * private helpers that touch the database expect mutex_ to be held already. File names read from
 * rows are checked for their form before they become paths.
 */
#include "server/server_storage.h"

#include <chrono>
#include <cstdint>
#include <cstring>

#include "document/db/sql_bound.h"
#include "foundation/debug_log.h"
#include "foundation/paths.h"
#include "foundation/timestamp.h"
#include "server/store_files.h"
#include "server/store_names.h"

namespace {

// The schema, run exactly as written: on an existing database each CREATE
// fails because its table exists, which is expected.
constexpr const char* kCreateUsers =
    "CREATE TABLE [USERS] ([ID] INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, [NAME] "
    "VARCHAR(100) NOT NULL, [HASH] VARCHAR(100) NOT NULL)";
// UpgradeDocumentsTable runs this text too, so the columns it copies (ID, NAME, UID, FILE, TITLE)
// must all stay here. FILE may be NULL because AddDocument inserts the row before any file is
// stored.
constexpr const char* kCreateDocuments =
    "CREATE TABLE [DOCUMENTS] ([ID] INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, [NAME] "
    "VARCHAR(300) NOT NULL, [UID] VARCHAR(64) NOT NULL, [FILE] VARCHAR(100) NULL, [TITLE] "
    "VARCHAR(300) NULL)";
// DOC_ID is a plain number with no foreign key, so DeleteDocument has to remove a document's rows
// here itself.
constexpr const char* kCreateOperations =
    "CREATE TABLE [OPERATIONS] ([ID] INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, [OP_ID] "
    "INTEGER NOT NULL, [USER_ID] INTEGER NOT NULL, [DOC_ID] INTEGER NOT NULL, [NOTE_ID] "
    "VARCHAR(50) NOT NULL, [POS1] INTEGER NULL, [POS2] INTEGER NULL, [OP_DATE] INTEGER NULL, "
    "[NOTE_DATE] INTEGER NULL, VALUE1 VARCHAR(100) NULL, VALUE2 VARCHAR(100) NULL)";
// SQLite adds a NOT NULL column only with a non-null default, which the rows already present then
// show.
constexpr const char* kAddTrafficStats =
    "ALTER TABLE [USERS] ADD [TRAFFIC_STATS] INTEGER NOT NULL DEFAULT 0";
constexpr const char* kAddTrafficQuota =
    "ALTER TABLE [USERS] ADD [TRAFFIC_QUOTA] INTEGER NOT NULL DEFAULT -1";

// These numbers are stored in OP_ID and used again to look deletions up; changing one would hide
// the deletions already logged under it.
constexpr int kOpNoteDelete = 2;
constexpr int kOpAttachmentDelete = 7;
// AUTOINCREMENT gives the first row of a fresh USERS table the id 1 and does not hand it out again
// after a deletion.
constexpr int64_t kAdminUserId = 1;

// Whole seconds since the system clock's epoch, narrowed to the int that first_int reads back from
// OP_DATE.
int current_time_32() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

void log_sql_error(const CppSQLite3Exception& err) {
    debug_log(2, "%s\n", err.Message());
}

// The first row of |query|'s single column as an int; false when the query
// failed or gave no row.
bool first_int(BoundQuery& query, const CppSQLite3Exception& err, int& value) {
    // The error is looked at before the row, and |value| keeps its old content on either failure.
    if (err.Code() != 0 || query.Eof()) {
        return false;
    }
    value = query.Row().GetInt(0, 0);
    return true;
}

// What one listed row holds in memory once filled (FillStoredFileInfo):
// the entry in a vector that doubles as it grows, and each text that does
// not fit in the string itself.
int64_t listed_document_bytes(const CppSQLite3Query& q) {
    constexpr size_t kInline = 15;     // a text this short holds no heap
    constexpr int64_t kModified = 32;  // the modification time's text
    int64_t bytes = 2 * static_cast<int64_t>(sizeof(DocumentInfo)) + kModified;
    // Columns 1 to 4 are the texts NAME, FILE, UID and TITLE of the SELECT in ListDocuments;
    // column 0 is the numeric id.
    for (int column = 1; column <= 4; ++column) {
        const size_t length = std::strlen(q.GetString(column, ""));
        // A text of 15 characters adds nothing, one of 16 adds 17 with its terminator.
        if (length > kInline) {
            bytes += static_cast<int64_t>(length) + 1;
        }
    }
    return bytes;
}

// The column numbers follow the SELECT in ListDocuments and must change with it. A row with a
// malformed FILE stays in the listing, only without its file name.
DocumentInfo read_listed_document(const CppSQLite3Query& q) {
    DocumentInfo doc;
    doc.id = q.GetInt64(0, 0);
    doc.name = q.GetString(1, "");
    doc.file = q.GetString(2, "");
    doc.uid = q.GetString(3, "");
    doc.title = q.GetString(4, "");
    // An empty name is the normal state before the first upload, so it is not logged.
    if (!doc.file.empty() && !is_stored_file_name(doc.file)) {
        debug_log(3, "Document %lld names no valid stored file\n", static_cast<long long>(doc.id));
        doc.file.clear();
    }
    return doc;
}

}  // namespace

// No separator is added, so the data directory's text has to end with one for the file to lie
// inside it.
std::string get_database_path() {
    return std::string(get_data_dir()) + "SyncServer.db";
}

// Built once on the first call, so the reference stays valid while the program runs, and a later
// change of the data directory would not show in it.
const std::string& get_sync_dir() {
    static const std::string kDir = std::string(get_data_dir()) + "sync";
    return kDir;
}

// Takes no lock, since no other thread may still be using an object that is being destroyed.
ServerStorage::~ServerStorage() {
    db_.Close();
}

bool ServerStorage::IsOpen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return db_.IsOpen();
}

// The old connection and the cached users go before the first step that can fail, so a failed call
// cannot leave users of the previous database in the cache.
bool ServerStorage::Open(const std::string& db_path, const std::string& sync_dir) {
    std::lock_guard<std::mutex> lock(mutex_);
    db_.Close();
    users_.clear();
    users_loaded_ = false;
    sync_dir_ = sync_dir;

    // The file holds the password hashes: owner only, before SQLite opens
    // it (its journals take the database file's mode).
    if (!ensure_private_file(db_path)) {
        debug_log(2, "Cannot create the database file %s with mode 0600\n", db_path.c_str());
        return false;
    }
    CppSQLite3Exception err;
    if (!db_.Open(db_path.c_str(), &err)) {
        log_sql_error(err);
        return false;
    }
    // Closing here makes later operations fail at their IsOpen check instead of running on a
    // database whose schema or users could not be made ready.
    if (!CreateTablesLocked()) {
        db_.Close();
        return false;
    }
    return true;
}

bool ServerStorage::CreateTables() {
    std::lock_guard<std::mutex> lock(mutex_);
    return CreateTablesLocked();
}

// Open calls this form because it already holds mutex_; going through CreateTables would lock a
// std::mutex twice on one thread.
bool ServerStorage::CreateTablesLocked() {
    if (!db_.IsOpen()) {
        return false;
    }
    db_.Execute(kCreateUsers);
    db_.Execute(kCreateDocuments);
    db_.Execute(kCreateOperations);
    // kCreateUsers has neither traffic column, so a fresh database passes through here as well.
    // LoadUsers selects both, so they must exist before it runs.
    if (!db_.ColumnExists("USERS", "TRAFFIC_STATS")) {
        db_.Execute(kAddTrafficStats);
        db_.Execute(kAddTrafficQuota);
    }
    // kCreateDocuments has no EXT column, so this is false for a new database and again after a
    // successful upgrade.
    if (db_.ColumnExists("DOCUMENTS", "EXT") && !UpgradeDocumentsTable()) {
        return false;
    }
    // A failed read must not be taken for an empty table, which would make
    // the start-up add a second "admin".
    return LoadUsers();
}

// Rebuilds DOCUMENTS without the EXT column of earlier versions, all in one
// transaction, so that a failing step leaves the old table whole. The
// AUTOINCREMENT high-water mark moves over too: ids of deleted documents are
// never given out again.
bool ServerStorage::UpgradeDocumentsTable() {
    CppSQLite3Exception err;
    // IMMEDIATE takes the write lock at the start, so no other connection can write between these
    // steps, and a busy database fails here before anything has changed.
    db_.Execute("BEGIN IMMEDIATE", &err);
    if (err.Code() == 0) {
        // Frees the name for the new table. SQLite renames the table's sqlite_sequence row along
        // with it.
        db_.Execute("ALTER TABLE [DOCUMENTS] RENAME TO [DOCUMENTS_OLD]", &err);
        db_.Execute(kCreateDocuments, &err);
        db_.Execute(
            "INSERT INTO [DOCUMENTS] (ID, NAME, UID, FILE, TITLE) SELECT ID, NAME, UID, "
            "FILE, TITLE FROM [DOCUMENTS_OLD]",
            &err);
        // The copy has just made a new sequence row holding the highest copied id, and it must
        // give way to the old one. With ids up to 5 left and 9 deleted, the new row says 5 and the
        // old one 9; after the next statement the next document gets 10.
        db_.Execute("DELETE FROM sqlite_sequence WHERE name='DOCUMENTS'", &err);
        db_.Execute("UPDATE sqlite_sequence SET name='DOCUMENTS' WHERE name='DOCUMENTS_OLD'", &err);
        // Must come after the sequence row is renamed: dropping a table also deletes the
        // sqlite_sequence row under its name.
        db_.Execute("DROP TABLE [DOCUMENTS_OLD]", &err);
    }
    if (err.Code() != 0) {
        log_sql_error(err);
        db_.Execute("ROLLBACK");
        return false;
    }
    // COMMIT can fail by itself, for example on a full disk or a busy database, and may leave the
    // transaction open; the rollback ends it.
    if (db_.Execute("COMMIT", &err) < 0) {
        log_sql_error(err);
        db_.Execute("ROLLBACK");
        return false;
    }
    return true;
}

// Reads into a local map and swaps it in only after the whole table was read, so a failure midway
// leaves the cache and its flag as they were.
bool ServerStorage::LoadUsers() {
    CppSQLite3Exception err;
    CppSQLite3Query q =
        db_.ExecuteQuery("SELECT ID, NAME, HASH, TRAFFIC_STATS, TRAFFIC_QUOTA FROM USERS", &err);
    UserMap users;
    while (!q.Eof()) {
        UserInfo user;
        user.id = q.GetInt64(0, 0);
        user.name = q.GetString(1, "");
        user.hash = q.GetString(2, "");
        user.traffic = q.GetInt64(3, 0);
        user.quota = q.GetInt64(4, 0);
        users[user.name] = user;  // a later row of the same name wins
        q.NextRow(&err);
    }
    if (err.Code() != 0) {
        return false;
    }
    users_.swap(users);
    users_loaded_ = true;
    return true;
}

int ServerStorage::ExecuteLogged(const char* sql, std::initializer_list<SqlArg> args,
                                 CppSQLite3Exception& err) {
    CppSQLite3Statement stmt = db_.PrepareStatement(sql, &err);
    // Every bind runs and reports its failure into |err|: the log line tells
    // the last one.
    int index = 1;
    for (const SqlArg& arg : args) {
        arg.Bind(stmt, index++, &err);
    }
    // A failure brought in through |err| or met while preparing or binding skips the run. The
    // result -1 stays distinct from 0, which means the statement ran and changed no row.
    int changes = err.Code() == 0 ? stmt.Execute(&err) : -1;
    if (err.Code() != 0) {
        log_sql_error(err);
        return -1;
    }
    return changes;
}

// Starts with an empty error, so the result depends on this one statement and not on earlier
// steps.
int ServerStorage::ExecuteLogged(const char* sql, std::initializer_list<SqlArg> args) {
    CppSQLite3Exception err;
    return ExecuteLogged(sql, args, err);
}

int64_t ServerStorage::AddUser(const std::string& name, const std::string& hash) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!db_.IsOpen()) {
        return -1;
    }
    if (ExecuteLogged("INSERT INTO USERS (NAME, HASH) VALUES(?, ?)", {name, hash}) < 0) {
        return -1;
    }
    // Traffic and quota keep the defaults of UserInfo, 0 and -1, which are also the column
    // defaults the new row gets, so cache and table agree.
    UserInfo user;
    // Read under the same lock as the INSERT, so no other insert on this connection can come
    // between and change the id.
    user.id = db_.LastInsertRowId();
    user.hash = hash;
    user.name = name;
    // A cache not yet loaded is left alone; LoadUsers will read the new row with the others.
    if (users_loaded_) {
        users_[name] = user;
    }
    return user.id;
}

bool ServerStorage::DeleteUser(int64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!db_.IsOpen()) {
        return false;
    }
    if (ExecuteLogged("DELETE FROM USERS WHERE ID=?", {id}) < 0) {
        return false;
    }
    // The map is keyed by name, so the entry is searched for by its id.
    std::erase_if(users_, [id](const auto& entry) { return entry.second.id == id; });
    return true;
}

bool ServerStorage::SetUserHash(int64_t id, const std::string& hash) {
    std::lock_guard<std::mutex> lock(mutex_);
    return SetUserHashLocked(id, hash);
}

bool ServerStorage::SetUserHashLocked(int64_t id, const std::string& hash) {
    if (!db_.IsOpen()) {
        return false;
    }
    // An UPDATE that matches no row gives 0, not -1, so an unknown id still ends in true.
    if (ExecuteLogged("UPDATE USERS SET HASH=? WHERE ID=?", {hash, id}) < 0) {
        return false;
    }
    for (auto& [name, user] : users_) {
        if (user.id == id) {
            user.hash = hash;
        }
    }
    return true;
}

bool ServerStorage::ResetAdminPassword(const std::string& hash) {
    std::lock_guard<std::mutex> lock(mutex_);
    // SetUserHash would lock mutex_ again on the same thread, hence the Locked form.
    return SetUserHashLocked(kAdminUserId, hash);
}

// Writes both numbers as absolute values, not as increments, so a caller changing one must pass
// the current value of the other. The name and hash in |user| are ignored.
bool ServerStorage::SetUserTraffic(const UserInfo& user) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!db_.IsOpen()) {
        return false;
    }
    if (ExecuteLogged("UPDATE USERS SET TRAFFIC_STATS=?, TRAFFIC_QUOTA=? WHERE ID=?",
                      {user.traffic, user.quota, user.id}) < 0) {
        return false;
    }
    for (auto& [name, cached] : users_) {
        if (cached.id == user.id) {
            cached.traffic = user.traffic;
            cached.quota = user.quota;
        }
    }
    return true;
}

bool ServerStorage::ListUsers(UserMap& users) {
    std::lock_guard<std::mutex> lock(mutex_);
    // LoadUsers runs only while the cache is unloaded; if it fails the flag stays false, and the
    // next call tries again.
    if (!db_.IsOpen() || (!users_loaded_ && !LoadUsers())) {
        return false;
    }
    // The caller gets a copy, which it can read without the lock and which later changes do not
    // touch.
    users = users_;
    return true;
}

// Names no FILE, so the row has none until SetDocumentFile. |doc| is changed only after the insert
// succeeded.
int64_t ServerStorage::AddDocument(DocumentInfo& doc) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!db_.IsOpen()) {
        return -1;
    }
    if (ExecuteLogged("INSERT INTO DOCUMENTS (NAME, UID, TITLE) VALUES (?,?,?)",
                      {doc.name, doc.uid, doc.title}) < 0) {
        return -1;
    }
    doc.id = db_.LastInsertRowId();
    return doc.id;
}

// |sql| must select one column and take the id as its single parameter. A missing row and a failed
// query both give false, while a NULL gives true with |is_null| set and an empty |value|.
bool ServerStorage::QueryText(const char* sql, int64_t id, std::string& value, bool& is_null) {
    CppSQLite3Exception err;
    BoundQuery query(db_, sql, {id}, &err);
    if (err.Code() != 0 || query.Eof()) {
        return false;
    }
    is_null = query.Row().FieldIsNull(0);
    value = query.Row().GetString(0, "");
    return true;
}

bool ServerStorage::GetDocumentFile(int64_t id, std::string& file) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!db_.IsOpen()) {
        return false;
    }
    // Read into a local first, so |file| is left alone when the row is missing or its value is
    // rejected.
    std::string value;
    bool is_null = false;
    if (!QueryText("SELECT FILE FROM DOCUMENTS WHERE ID=?", id, value, is_null)) {
        return false;
    }
    if (!value.empty() && !is_stored_file_name(value)) {
        debug_log(2, "Document %lld names no valid stored file\n", static_cast<long long>(id));
        return false;
    }
    file = value;
    return true;
}

bool ServerStorage::GetDocumentName(int64_t id, std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    bool is_null = false;
    return db_.IsOpen() && QueryText("SELECT NAME FROM DOCUMENTS WHERE ID=?", id, name, is_null);
}

bool ServerStorage::ListDocuments(std::vector<DocumentInfo>& docs) {
    int64_t bytes = 0;
    // With this room no row is left out. The lock is taken by the call itself, so it must not be
    // held here.
    return ListDocuments(docs, INT64_MAX, bytes);
}

bool ServerStorage::ListDocuments(std::vector<DocumentInfo>& docs, int64_t room, int64_t& bytes) {
    // Cleared before the first check, so a caller never finds rows of an earlier listing after a
    // failure.
    docs.clear();
    bytes = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!db_.IsOpen()) {
        return false;
    }
    CppSQLite3Exception err;
    CppSQLite3Query q = db_.ExecuteQuery("SELECT ID, NAME, FILE, UID, TITLE FROM DOCUMENTS", &err);
    while (!q.Eof()) {
        // Measured before it is copied: rows beyond the room are counted only.
        bytes += listed_document_bytes(q);
        // The total only grows, so once past the room it stays past it. With room for 1000 and
        // rows counted at 400, two rows are kept at 800, the third makes 1200 and empties the
        // list, and the rest are only added to |bytes|.
        if (bytes <= room) {
            docs.push_back(read_listed_document(q));
        } else if (!docs.empty()) {
            // Swapping with an empty vector gives the memory back; clear() would keep the
            // capacity.
            std::vector<DocumentInfo>().swap(docs);
        }
        q.NextRow(&err);
    }
    if (err.Code() != 0) {
        // A listing cut short is dropped, so it cannot pass for the whole table.
        std::vector<DocumentInfo>().swap(docs);
        return false;
    }
    return true;
}

// What is left in |files| after success are the names no row holds. After a failure a remaining
// name may still belong to a row that was not reached, so it must not be taken as unused.
bool ServerStorage::DropNamedFiles(std::set<std::string>& files) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!db_.IsOpen()) {
        return false;
    }
    CppSQLite3Exception err;
    CppSQLite3Query q = db_.ExecuteQuery("SELECT FILE FROM DOCUMENTS", &err);
    while (err.Code() == 0 && !q.Eof()) {
        files.erase(q.GetString(0, ""));
        q.NextRow(&err);
    }
    return err.Code() == 0;
}

bool ServerStorage::MatchDocument(const std::string& name, const std::string& uid, int64_t& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!db_.IsOpen()) {
        return false;
    }
    CppSQLite3Exception err;
    // Several documents may share a name and uid; the order makes the lowest id win every time.
    BoundQuery query(db_, "SELECT ID FROM DOCUMENTS WHERE NAME=? AND UID=? ORDER BY ID LIMIT 1",
                     {name, uid}, &err);
    if (err.Code() != 0) {
        return false;
    }
    // Finding no row is an answer, not a failure: the call gives true with -1. After a failed
    // query |id| is not written.
    id = query.Eof() ? -1 : query.Row().GetInt64(0, -1);
    return true;
}

bool ServerStorage::DeleteDocument(int64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!db_.IsOpen()) {
        return false;
    }
    // The file name has to be read before the row that holds it is deleted.
    std::string file;
    bool is_null = false;
    if (!QueryText("SELECT FILE FROM DOCUMENTS WHERE ID=?", id, file, is_null)) {
        return false;
    }
    // The row and its deletion log go together or not at all.
    CppSQLite3Exception err;
    // Outside a transaction a savepoint opens one, and releasing it commits. The same |err| goes
    // on to the deletes, so if this fails they do not run unprotected.
    db_.Execute("SAVEPOINT delete_document", &err);
    bool ok = ExecuteLogged("DELETE FROM DOCUMENTS WHERE ID=?", {id}, err) >= 0;
    if (ok) {
        ok = ExecuteLogged("DELETE FROM OPERATIONS WHERE DOC_ID=?", {id}, err) >= 0;
    }
    if (ok) {
        // This is the commit, so it can still fail after both deletes succeeded; the changes are
        // then rolled back below.
        db_.Execute("RELEASE delete_document", &err);
        if (err.Code() != 0) {
            log_sql_error(err);
            ok = false;
        }
    }
    if (!ok) {
        // ROLLBACK TO undoes the changes but keeps the savepoint open; without the RELEASE the
        // connection would stay inside the transaction.
        db_.Execute("ROLLBACK TO delete_document");
        db_.Execute("RELEASE delete_document");
        return false;
    }
    // The file goes only once no row names it.
    std::string path = StoredFilePath(file);
    // The row is already gone, so the outcome of removing the files does not change the result. A
    // document that never had a file passes both branches silently.
    if (!path.empty()) {
        remove_file(path);
        remove_side_files(path);
    } else if (!file.empty()) {
        debug_log(2, "Document %lld named no valid stored file; nothing removed\n",
                  static_cast<long long>(id));
    }
    return true;
}

// The file is moved first, then the row is updated, and the old file is removed last, so FILE is
// not made to name a file that has yet to arrive in the store.
bool ServerStorage::SetDocumentFile(int64_t id, const std::string& temp_path) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!db_.IsOpen()) {
        return false;
    }
    // For "/tmp/0123456789abcdef" this gives "0123456789abcdef". Without a separator find_last_of
    // gives npos, and npos + 1 wraps to 0, so the whole text is taken.
    std::string temp_name = temp_path.substr(temp_path.find_last_of("/\\") + 1);
    if (!is_store_base_name(temp_name)) {
        debug_log(2, "Not an upload file name: %s\n", temp_path.c_str());
        return false;
    }
    std::string name;
    std::string old_file;
    {
        // The inner block ends the query before the UPDATE of the same row further down.
        CppSQLite3Exception err;
        BoundQuery query(db_, "SELECT NAME, FILE FROM DOCUMENTS WHERE ID=?", {id}, &err);
        if (err.Code() != 0 || query.Eof()) {
            return false;
        }
        name = query.Row().GetString(0, "");
        old_file = query.Row().GetString(1, "");
    }

    std::string new_file = temp_name + stored_file_extension(name);
    std::string target = sync_dir_ + "/" + new_file;
    // SQLite ties a journal to a database by its name, so a leftover one could be played back into
    // the new file when it is opened.
    if (has_side_files(target)) {
        debug_log(2, "The stored name %s still has a journal beside it; upload not stored\n",
                  new_file.c_str());
        return false;
    }
    if (!move_file_durably(temp_path, target)) {
        return false;
    }
    int changes = ExecuteLogged("UPDATE DOCUMENTS SET FILE=? WHERE ID=?", {new_file, id});
    // ID is the primary key, so at most one row changes. -1 was already logged by ExecuteLogged; 0
    // means the row does not exist and gets its own message here.
    if (changes != 1) {
        if (changes == 0) {
            debug_log(2, "Document %lld is gone; upload not recorded\n",
                      static_cast<long long>(id));
        }
        // Back to where the caller cleans up; the store keeps only named files.
        if (!move_file_durably(target, temp_path)) {
            // If the way back fails too, the upload is given up rather than left in the store with
            // no row naming it.
            remove_file(target);
        }
        return false;
    }
    // The database names the new file now; the old one is no longer needed.
    std::string old_path = StoredFilePath(old_file);
    // When both names are equal, the old path is the file just stored, and removing it would lose
    // the upload. A first upload has no old path.
    if (!old_path.empty() && old_file != new_file) {
        remove_file(old_path);
        remove_side_files(old_path);
    }
    return true;
}

// Callers take the empty result to mean there is no file to touch, so a malformed value from a row
// never reaches the file functions through here.
std::string ServerStorage::StoredFilePath(const std::string& file) const {
    if (!is_stored_file_name(file)) {
        return "";
    }
    return sync_dir_ + "/" + file;
}

void ServerStorage::FillStoredFileInfo(DocumentInfo& doc) const {
    // Reset first, so each early return leaves the values for unknown, even in a |doc| that was
    // filled before.
    doc.size = -1;
    doc.modified.clear();
    std::string path = StoredFilePath(doc.file);
    int64_t size = 0;
    time_t modified = 0;
    if (path.empty() || !get_file_info(path, size, modified)) {
        return;
    }
    doc.size = size;
    format_date_time(modified, doc.modified);
}

bool ServerStorage::LogNoteDelete(int64_t user_id, int64_t doc_id, const std::string& note_id,
                                  int note_date) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!db_.IsOpen()) {
        return false;
    }
    // The arguments follow the column list of this statement, not the order in the table.
    // NOTE_DATE is the caller's value, OP_DATE this machine's clock.
    return ExecuteLogged(
               "INSERT INTO OPERATIONS (USER_ID, OP_ID, DOC_ID, NOTE_ID, NOTE_DATE, "
               "OP_DATE) VALUES(?,?,?,?,?,?)",
               {user_id, kOpNoteDelete, doc_id, note_id, note_date, current_time_32()}) >= 0;
}

bool ServerStorage::LogAttachmentDelete(int64_t user_id, int64_t doc_id, const std::string& note_id,
                                        int position, const std::string& value, int note_date) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!db_.IsOpen()) {
        return false;
    }
    // The position goes to POS1 and the value to VALUE1, the two columns GetAttachmentDeleteDate
    // compares.
    return ExecuteLogged(
               "INSERT INTO OPERATIONS (USER_ID, OP_ID, DOC_ID, NOTE_ID, NOTE_DATE, "
               "OP_DATE, POS1, VALUE1) VALUES(?,?,?,?,?,?,?,?)",
               {user_id, kOpAttachmentDelete, doc_id, note_id, note_date, current_time_32(),
                position, value}) >= 0;
}

bool ServerStorage::GetNoteDeleteDate(int64_t doc_id, const std::string& note_id, int& date) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!db_.IsOpen()) {
        return false;
    }
    CppSQLite3Exception err;
    // The user is not part of the condition, so a deletion is found whoever made it.
    BoundQuery query(db_, "SELECT OP_DATE FROM OPERATIONS WHERE OP_ID=? AND DOC_ID=? AND NOTE_ID=?",
                     {kOpNoteDelete, doc_id, note_id}, &err);
    return first_int(query, err, date);
}

bool ServerStorage::GetAttachmentDeleteDate(int64_t doc_id, const std::string& note_id,
                                            int position, const std::string& value, int& date) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!db_.IsOpen()) {
        return false;
    }
    CppSQLite3Exception err;
    // Position and value must both equal the logged ones; the same value logged at another
    // position does not match.
    BoundQuery query(db_,
                     "SELECT OP_DATE FROM OPERATIONS WHERE OP_ID=? AND DOC_ID=? AND NOTE_ID=? AND "
                     "POS1=? AND VALUE1=?",
                     {kOpAttachmentDelete, doc_id, note_id, position, value}, &err);
    return first_int(query, err, date);
}
