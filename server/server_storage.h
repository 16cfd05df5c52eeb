#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "document/db/cpp_sqlite3.h"
#include "document/db/sql_bound.h"

// One USERS row as cached.
struct UserInfo {
    int64_t id = -1;
    std::string hash;  // 64 lower-case hexadecimal characters (the login digest)
    std::string name;
    int64_t traffic = 0;  // TRAFFIC_STATS
    int64_t quota = -1;   // TRAFFIC_QUOTA
};

// User name (exact bytes, ordered byte-wise) to user.
using UserMap = std::map<std::string, UserInfo>;

// One DOCUMENTS row as listed. The database fills id, name, file, uid and
// title; size and modified describe the stored file (FillStoredFileInfo).
struct DocumentInfo {
    int64_t id = -1;    // -1 for a new one
    int64_t size = -1;  // stored file's size, -1 when unknown
    std::string name;
    std::string file;  // stored file name, "" when there is none
    std::string title;
    std::string uid;
    std::string modified;  // stored file's local modification time, "" when unknown
};

// data directory + "SyncServer.db".
std::string get_database_path();
// data directory + "sync" (the document store, no separator at the end).
const std::string& get_sync_dir();

// The server's own database: user accounts (USERS), stored documents and
// their files in the document store (DOCUMENTS), and the log of note and
// attachment deletions (OPERATIONS), with a cache of the users by name. The
// documents are not cached: every listing reads them, in room its request
// holds (one session's creates would otherwise hold memory for good).
//
// Contract: one process-wide instance serves all connection threads; each
// operation takes the object's own lock for its length, so any thread may
// call it without another lock, and callers that must keep something else in
// step with it (the login users) hold their own lock around the call. Every
// operation but Open fails (false, -1 or nothing) on a closed database. Writing operations log
// their failures at level 2 and change no cache unless they succeed.
class ServerStorage {
  public:
    ServerStorage() = default;
    ServerStorage(const ServerStorage&) = delete;
    ServerStorage& operator=(const ServerStorage&) = delete;
    virtual ~ServerStorage();

    // Opens |db_path| (created with mode 0600 when missing; an existing file
    // is set to 0600) and brings it to the current schema. |sync_dir| is the
    // document store. False when the file cannot be opened, the upgrade fails
    // or the users cannot be read. A new database has no users: the start-up
    // adds "admin" (there is no built-in password).
    bool Open(const std::string& db_path, const std::string& sync_dir);
    bool IsOpen() const;
    // The table and upgrade steps of Open, then the users cache.
    bool CreateTables();

    // Users.
    // Adds a row; its id, or -1. The users cache gets (or replaces) the
    // entry of that name.
    int64_t AddUser(const std::string& name, const std::string& hash);
    // True also when no row has the id.
    bool DeleteUser(int64_t id);
    bool SetUserHash(int64_t id, const std::string& hash);
    // User 1 ("admin" of a new database) takes |hash|; true also when there
    // is no user 1.
    bool ResetAdminPassword(const std::string& hash);
    bool SetUserTraffic(const UserInfo& user);
    // Copies the users cache (filled from USERS on first use) into |users|.
    bool ListUsers(UserMap& users);

    // Documents.
    // Adds a row from |doc|'s name, uid and title; stores and returns the
    // new id, or -1.
    int64_t AddDocument(DocumentInfo& doc);
    // Deletes the row and its OPERATIONS rows in one transaction, then the
    // stored file and what SQLite kept beside it (remove_side_files). False
    // when there is no such row or a statement fails.
    bool DeleteDocument(int64_t id);
    // Every row in database order, size -1 and modified "" (see
    // FillStoredFileInfo). A FILE value not of the stored-file form reads "".
    bool ListDocuments(std::vector<DocumentInfo>& docs);
    // The same within room: |bytes| is what the whole listing holds in
    // memory once filled, and the rows are kept only when that is at most
    // |room| (else |docs| is empty: take room for |bytes| and list again).
    bool ListDocuments(std::vector<DocumentInfo>& docs, int64_t room, int64_t& bytes);
    // Removes from |files| every name a row's FILE holds, one row at a time:
    // what it holds is bounded by |files|, however many rows there are.
    // False when the rows cannot be read (|files| may then be in part).
    bool DropNamedFiles(std::set<std::string>& files);
    // The id of the first row (in the listing's order) whose name and uid
    // are these, byte for byte; -1 when none. False when the query fails.
    bool MatchDocument(const std::string& name, const std::string& uid, int64_t& id);
    // The stored file name; "" (and true) before the first upload. False when
    // there is no row, the query fails or the value is not of the form the
    // server writes.
    bool GetDocumentFile(int64_t id, std::string& file);
    bool GetDocumentName(int64_t id, std::string& name);
    // Moves an uploaded temporary file (named by 16 lower-case hexadecimal
    // characters) into the store under that name and the extension of the
    // document's name, records it in FILE and then removes the document's
    // previous stored file with what SQLite kept beside it. A name that
    // still has a journal (or log) beside it is not taken. On failure the
    // temporary file is left at |temp_path| for the caller to remove.
    bool SetDocumentFile(int64_t id, const std::string& temp_path);

    // Path of a stored file in the store; "" unless |file| has the form the
    // server writes.
    std::string StoredFilePath(const std::string& file) const;
    // Sets |doc|'s size and modified from its stored file; -1 and "" when it
    // has none or the file cannot be examined.
    void FillStoredFileInfo(DocumentInfo& doc) const;

    // Deletion log.
    bool LogNoteDelete(int64_t user_id, int64_t doc_id, const std::string& note_id, int note_date);
    bool LogAttachmentDelete(int64_t user_id, int64_t doc_id, const std::string& note_id,
                             int position, const std::string& value, int note_date);
    // OP_DATE of the first matching deletion; false when there is none.
    bool GetNoteDeleteDate(int64_t doc_id, const std::string& note_id, int& date);
    bool GetAttachmentDeleteDate(int64_t doc_id, const std::string& note_id, int position,
                                 const std::string& value, int& date);

    const std::string& sync_dir() const { return sync_dir_; }

  private:
    // The work of CreateTables and SetUserHash, under mutex_.
    bool CreateTablesLocked();
    bool SetUserHashLocked(int64_t id, const std::string& hash);
    bool UpgradeDocumentsTable();
    bool LoadUsers();
    // Prepares |sql|, binds |args| from parameter 1 on and runs it: the
    // changed row count, or -1 after logging the failure at level 2. The
    // form with |err| runs nothing when |err| already holds a failure (of an
    // earlier step of the same transaction) and logs that one.
    int ExecuteLogged(const char* sql, std::initializer_list<SqlArg> args);
    int ExecuteLogged(const char* sql, std::initializer_list<SqlArg> args,
                      CppSQLite3Exception& err);
    bool QueryText(const char* sql, int64_t id, std::string& value, bool& is_null);

    // Guards db_ (the connection and its statements), users_ and
    // users_loaded_; held for one operation, which takes no other lock but
    // the log's.
    mutable std::mutex mutex_;
    CppSQLite3DB db_;
    // Set by Open before other threads use the object; read without the lock
    // by StoredFilePath and FillStoredFileInfo.
    std::string sync_dir_;
    UserMap users_;              // users cache, valid once users_loaded_
    bool users_loaded_ = false;  // USERS read into users_
};
