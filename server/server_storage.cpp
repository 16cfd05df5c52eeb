#include "server/server_storage.h"

#include <algorithm>
#include <chrono>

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
constexpr const char* kCreateDocuments =
    "CREATE TABLE [DOCUMENTS] ([ID] INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, [NAME] "
    "VARCHAR(300) NOT NULL, [UID] VARCHAR(64) NOT NULL, [FILE] VARCHAR(100) NULL, [TITLE] "
    "VARCHAR(300) NULL)";
constexpr const char* kCreateOperations =
    "CREATE TABLE [OPERATIONS] ([ID] INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, [OP_ID] "
    "INTEGER NOT NULL, [USER_ID] INTEGER NOT NULL, [DOC_ID] INTEGER NOT NULL, [NOTE_ID] "
    "VARCHAR(50) NOT NULL, [POS1] INTEGER NULL, [POS2] INTEGER NULL, [OP_DATE] INTEGER NULL, "
    "[NOTE_DATE] INTEGER NULL, VALUE1 VARCHAR(100) NULL, VALUE2 VARCHAR(100) NULL)";
constexpr const char* kAddTrafficStats =
    "ALTER TABLE [USERS] ADD [TRAFFIC_STATS] INTEGER NOT NULL DEFAULT 0";
constexpr const char* kAddTrafficQuota =
    "ALTER TABLE [USERS] ADD [TRAFFIC_QUOTA] INTEGER NOT NULL DEFAULT -1";

constexpr int kOpNoteDelete = 2;
constexpr int kOpAttachmentDelete = 7;
constexpr int64_t kAdminUserId = 1;

int current_time_32() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

void log_sql_error(const CppSQLite3Exception& err) {
    debug_log(2, "%s\n", err.Message());
}

}  // namespace

std::string get_database_path() {
    return std::string(get_data_dir()) + "SyncServer.db";
}

const std::string& get_sync_dir() {
    static const std::string dir = std::string(get_data_dir()) + "sync";
    return dir;
}

ServerStorage::~ServerStorage() {
    db_.Close();
}

bool ServerStorage::IsOpen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return db_.IsOpen();
}

bool ServerStorage::Open(const std::string& db_path, const std::string& sync_dir) {
    std::lock_guard<std::mutex> lock(mutex_);
    db_.Close();
    users_.clear();
    users_loaded_ = false;
    documents_.clear();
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

bool ServerStorage::CreateTablesLocked() {
    if (!db_.IsOpen()) {
        return false;
    }
    db_.Execute(kCreateUsers);
    db_.Execute(kCreateDocuments);
    db_.Execute(kCreateOperations);
    if (!db_.ColumnExists("USERS", "TRAFFIC_STATS")) {
        db_.Execute(kAddTrafficStats);
        db_.Execute(kAddTrafficQuota);
    }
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
    db_.Execute("BEGIN IMMEDIATE", &err);
    if (err.Code() == 0) {
        db_.Execute("ALTER TABLE [DOCUMENTS] RENAME TO [DOCUMENTS_OLD]", &err);
        db_.Execute(kCreateDocuments, &err);
        db_.Execute(
            "INSERT INTO [DOCUMENTS] (ID, NAME, UID, FILE, TITLE) SELECT ID, NAME, UID, "
            "FILE, TITLE FROM [DOCUMENTS_OLD]",
            &err);
        db_.Execute("DELETE FROM sqlite_sequence WHERE name='DOCUMENTS'", &err);
        db_.Execute("UPDATE sqlite_sequence SET name='DOCUMENTS' WHERE name='DOCUMENTS_OLD'", &err);
        db_.Execute("DROP TABLE [DOCUMENTS_OLD]", &err);
    }
    if (err.Code() != 0) {
        log_sql_error(err);
        db_.Execute("ROLLBACK");
        return false;
    }
    if (db_.Execute("COMMIT", &err) < 0) {
        log_sql_error(err);
        db_.Execute("ROLLBACK");
        return false;
    }
    return true;
}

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

int ServerStorage::ExecuteLogged(CppSQLite3Statement& stmt, CppSQLite3Exception& err) {
    int changes = err.Code() == 0 ? stmt.Execute(&err) : -1;
    if (err.Code() != 0) {
        log_sql_error(err);
        return -1;
    }
    return changes;
}

int64_t ServerStorage::AddUser(const std::string& name, const std::string& hash) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!db_.IsOpen()) {
        return -1;
    }
    CppSQLite3Exception err;
    CppSQLite3Statement stmt =
        db_.PrepareStatement("INSERT INTO USERS (NAME, HASH) VALUES(?, ?)", &err);
    stmt.BindText(1, name.c_str(), &err);
    stmt.BindText(2, hash.c_str(), &err);
    if (ExecuteLogged(stmt, err) < 0) {
        return -1;
    }
    UserInfo user;
    user.id = db_.LastInsertRowId();
    user.hash = hash;
    user.name = name;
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
    CppSQLite3Exception err;
    CppSQLite3Statement stmt = db_.PrepareStatement("DELETE FROM USERS WHERE ID=?", &err);
    stmt.BindInt64(1, id, &err);
    if (ExecuteLogged(stmt, err) < 0) {
        return false;
    }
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
    CppSQLite3Exception err;
    CppSQLite3Statement stmt = db_.PrepareStatement("UPDATE USERS SET HASH=? WHERE ID=?", &err);
    stmt.BindText(1, hash.c_str(), &err);
    stmt.BindInt64(2, id, &err);
    if (ExecuteLogged(stmt, err) < 0) {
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
    return SetUserHashLocked(kAdminUserId, hash);
}

bool ServerStorage::SetUserTraffic(const UserInfo& user) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!db_.IsOpen()) {
        return false;
    }
    CppSQLite3Exception err;
    CppSQLite3Statement stmt =
        db_.PrepareStatement("UPDATE USERS SET TRAFFIC_STATS=?, TRAFFIC_QUOTA=? WHERE ID=?", &err);
    stmt.BindInt64(1, user.traffic, &err);
    stmt.BindInt64(2, user.quota, &err);
    stmt.BindInt64(3, user.id, &err);
    if (ExecuteLogged(stmt, err) < 0) {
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
    if (!db_.IsOpen() || (!users_loaded_ && !LoadUsers())) {
        return false;
    }
    users = users_;
    return true;
}

int64_t ServerStorage::AddDocument(DocumentInfo& doc) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!db_.IsOpen()) {
        return -1;
    }
    CppSQLite3Exception err;
    CppSQLite3Statement stmt =
        db_.PrepareStatement("INSERT INTO DOCUMENTS (NAME, UID, TITLE) VALUES (?,?,?)", &err);
    stmt.BindText(1, doc.name.c_str(), &err);
    stmt.BindText(2, doc.uid.c_str(), &err);
    stmt.BindText(3, doc.title.c_str(), &err);
    if (ExecuteLogged(stmt, err) < 0) {
        return -1;
    }
    doc.id = db_.LastInsertRowId();
    documents_.push_back(doc);
    return doc.id;
}

bool ServerStorage::QueryText(const char* sql, int64_t id, std::string& value, bool& is_null) {
    CppSQLite3Exception err;
    CppSQLite3Statement stmt = db_.PrepareStatement(sql, &err);
    stmt.BindInt64(1, id, &err);
    if (err.Code() != 0) {
        return false;
    }
    CppSQLite3Query q = stmt.ExecuteQuery(&err);
    if (err.Code() != 0 || q.Eof()) {
        return false;
    }
    is_null = q.FieldIsNull(0);
    value = q.GetString(0, "");
    return true;
}

bool ServerStorage::GetDocumentFile(int64_t id, std::string& file) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!db_.IsOpen()) {
        return false;
    }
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
    std::lock_guard<std::mutex> lock(mutex_);
    if (!db_.IsOpen()) {
        return false;
    }
    CppSQLite3Exception err;
    CppSQLite3Query q = db_.ExecuteQuery("SELECT ID, NAME, FILE, UID, TITLE FROM DOCUMENTS", &err);
    std::vector<DocumentInfo> listed;
    while (!q.Eof()) {
        DocumentInfo doc;
        doc.id = q.GetInt64(0, 0);
        doc.name = q.GetString(1, "");
        doc.file = q.GetString(2, "");
        doc.uid = q.GetString(3, "");
        doc.title = q.GetString(4, "");
        if (!doc.file.empty() && !is_stored_file_name(doc.file)) {
            debug_log(3, "Document %lld names no valid stored file\n",
                      static_cast<long long>(doc.id));
            doc.file.clear();
        }
        listed.push_back(std::move(doc));
        q.NextRow(&err);
    }
    if (err.Code() != 0) {
        return false;
    }
    documents_ = listed;
    docs.swap(listed);
    return true;
}

bool ServerStorage::DeleteDocument(int64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!db_.IsOpen()) {
        return false;
    }
    std::string file;
    bool is_null = false;
    if (!QueryText("SELECT FILE FROM DOCUMENTS WHERE ID=?", id, file, is_null)) {
        return false;
    }
    // The row and its deletion log go together or not at all.
    CppSQLite3Exception err;
    db_.Execute("SAVEPOINT delete_document", &err);
    CppSQLite3Statement del_doc = db_.PrepareStatement("DELETE FROM DOCUMENTS WHERE ID=?", &err);
    del_doc.BindInt64(1, id, &err);
    bool ok = ExecuteLogged(del_doc, err) >= 0;
    if (ok) {
        CppSQLite3Statement del_ops =
            db_.PrepareStatement("DELETE FROM OPERATIONS WHERE DOC_ID=?", &err);
        del_ops.BindInt64(1, id, &err);
        ok = ExecuteLogged(del_ops, err) >= 0;
    }
    if (ok) {
        db_.Execute("RELEASE delete_document", &err);
        if (err.Code() != 0) {
            log_sql_error(err);
            ok = false;
        }
    }
    if (!ok) {
        db_.Execute("ROLLBACK TO delete_document");
        db_.Execute("RELEASE delete_document");
        return false;
    }
    // The file goes only once no row names it.
    std::string path = StoredFilePath(file);
    if (!path.empty()) {
        remove_file(path);
    } else if (!file.empty()) {
        debug_log(2, "Document %lld named no valid stored file; nothing removed\n",
                  static_cast<long long>(id));
    }
    auto it = std::find_if(documents_.begin(), documents_.end(),
                           [id](const DocumentInfo& doc) { return doc.id == id; });
    if (it != documents_.end()) {
        documents_.erase(it);
    }
    return true;
}

bool ServerStorage::SetDocumentFile(int64_t id, const std::string& temp_path) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!db_.IsOpen()) {
        return false;
    }
    std::string temp_name = temp_path.substr(temp_path.find_last_of("/\\") + 1);
    if (!is_store_base_name(temp_name)) {
        debug_log(2, "Not an upload file name: %s\n", temp_path.c_str());
        return false;
    }
    CppSQLite3Exception err;
    CppSQLite3Statement sel =
        db_.PrepareStatement("SELECT NAME, FILE FROM DOCUMENTS WHERE ID=?", &err);
    sel.BindInt64(1, id, &err);
    CppSQLite3Query q = sel.ExecuteQuery(&err);
    if (err.Code() != 0 || q.Eof()) {
        return false;
    }
    std::string name = q.GetString(0, "");
    std::string old_file = q.GetString(1, "");
    q.Finalize();
    sel.Reset();

    std::string new_file = temp_name + stored_file_extension(name);
    std::string target = sync_dir_ + "/" + new_file;
    if (!move_file_durably(temp_path, target)) {
        return false;
    }
    CppSQLite3Statement upd = db_.PrepareStatement("UPDATE DOCUMENTS SET FILE=? WHERE ID=?", &err);
    upd.BindText(1, new_file.c_str(), &err);
    upd.BindInt64(2, id, &err);
    int changes = ExecuteLogged(upd, err);
    if (changes != 1) {
        if (changes == 0) {
            debug_log(2, "Document %lld is gone; upload not recorded\n",
                      static_cast<long long>(id));
        }
        // Back to where the caller cleans up; the store keeps only named files.
        if (!move_file_durably(target, temp_path)) {
            remove_file(target);
        }
        return false;
    }
    // The database names the new file now; the old one is no longer needed.
    std::string old_path = StoredFilePath(old_file);
    if (!old_path.empty() && old_file != new_file) {
        remove_file(old_path);
    }
    for (DocumentInfo& doc : documents_) {
        if (doc.id == id) {
            doc.file = new_file;
        }
    }
    return true;
}

std::string ServerStorage::StoredFilePath(const std::string& file) const {
    if (!is_stored_file_name(file)) {
        return "";
    }
    return sync_dir_ + "/" + file;
}

void ServerStorage::FillStoredFileInfo(DocumentInfo& doc) const {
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
    CppSQLite3Exception err;
    CppSQLite3Statement stmt = db_.PrepareStatement(
        "INSERT INTO OPERATIONS (USER_ID, OP_ID, DOC_ID, NOTE_ID, NOTE_DATE, OP_DATE) "
        "VALUES(?,?,?,?,?,?)",
        &err);
    stmt.BindInt64(1, user_id, &err);
    stmt.BindInt(2, kOpNoteDelete, &err);
    stmt.BindInt64(3, doc_id, &err);
    stmt.BindText(4, note_id.c_str(), &err);
    stmt.BindInt(5, note_date, &err);
    stmt.BindInt(6, current_time_32(), &err);
    return ExecuteLogged(stmt, err) >= 0;
}

bool ServerStorage::LogAttachmentDelete(int64_t user_id, int64_t doc_id, const std::string& note_id,
                                        int position, const std::string& value, int note_date) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!db_.IsOpen()) {
        return false;
    }
    CppSQLite3Exception err;
    CppSQLite3Statement stmt = db_.PrepareStatement(
        "INSERT INTO OPERATIONS (USER_ID, OP_ID, DOC_ID, NOTE_ID, NOTE_DATE, OP_DATE, POS1, "
        "VALUE1) VALUES(?,?,?,?,?,?,?,?)",
        &err);
    stmt.BindInt64(1, user_id, &err);
    stmt.BindInt(2, kOpAttachmentDelete, &err);
    stmt.BindInt64(3, doc_id, &err);
    stmt.BindText(4, note_id.c_str(), &err);
    stmt.BindInt(5, note_date, &err);
    stmt.BindInt(6, current_time_32(), &err);
    stmt.BindInt(7, position, &err);
    stmt.BindText(8, value.c_str(), &err);
    return ExecuteLogged(stmt, err) >= 0;
}

bool ServerStorage::GetNoteDeleteDate(int64_t doc_id, const std::string& note_id, int& date) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!db_.IsOpen()) {
        return false;
    }
    CppSQLite3Exception err;
    CppSQLite3Statement stmt = db_.PrepareStatement(
        "SELECT OP_DATE FROM OPERATIONS WHERE OP_ID=? AND DOC_ID=? AND NOTE_ID=?", &err);
    stmt.BindInt(1, kOpNoteDelete, &err);
    stmt.BindInt64(2, doc_id, &err);
    stmt.BindText(3, note_id.c_str(), &err);
    if (err.Code() != 0) {
        return false;
    }
    CppSQLite3Query q = stmt.ExecuteQuery(&err);
    if (err.Code() != 0 || q.Eof()) {
        return false;
    }
    date = q.GetInt(0, 0);
    return true;
}

bool ServerStorage::GetAttachmentDeleteDate(int64_t doc_id, const std::string& note_id,
                                            int position, const std::string& value, int& date) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!db_.IsOpen()) {
        return false;
    }
    CppSQLite3Exception err;
    CppSQLite3Statement stmt = db_.PrepareStatement(
        "SELECT OP_DATE FROM OPERATIONS WHERE OP_ID=? AND DOC_ID=? AND NOTE_ID=? AND POS1=? "
        "AND VALUE1=?",
        &err);
    stmt.BindInt(1, kOpAttachmentDelete, &err);
    stmt.BindInt64(2, doc_id, &err);
    stmt.BindText(3, note_id.c_str(), &err);
    stmt.BindInt(4, position, &err);
    stmt.BindText(5, value.c_str(), &err);
    if (err.Code() != 0) {
        return false;
    }
    CppSQLite3Query q = stmt.ExecuteQuery(&err);
    if (err.Code() != 0 || q.Eof()) {
        return false;
    }
    date = q.GetInt(0, 0);
    return true;
}
