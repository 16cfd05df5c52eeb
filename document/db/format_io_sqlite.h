#pragma once

// The SQLite-based document format (".qbdb", format code 15).
//
// Unlike the file formats this one keeps its database open for as long as
// the document is open. Load reads the note tree with the light parts of
// every note; the heavy parts (text, formatting, anchors, attachments,
// pictures, links) are fetched per note on demand (FetchNodeInfo). Every
// edit of the document reaches the database at once through the per-note
// operations, inside one open transaction: "BEGIN EXCLUSIVE", or "BEGIN"
// with shared access. A save into the own file commits it and begins the
// next; closing without a save rolls back. A save to any other path exports
// the walk's notes into a new database file, which the object then owns.
//
// A document opened read-only (another connection holds the file and shared
// access allowed going on) has no transaction: its per-note writes are
// refused, logged, instead of being committed one by one outside a save.
//
// Stored documents come from uploads and are hostile: texts from a document
// reach SQL only as bound parameters; identifiers read from a file are
// quoted and every statement built from them runs alone; every connection
// gets the document hardening (defensive mode, untrusted schema, no views,
// triggers or ATTACH); a schema with views or triggers, or with anything but
// plain tables under the format's table names, is refused at load; and every
// public operation runs under the work bound of sql_work_bound.h (a deadline
// and a page limit), hitting which fails it as a damaged file does.
//
// The note fetch and the per-note writes run the same statements on every
// request: the connection keeps them prepared (statement_cache.h) until it
// closes.
//
// The encrypted variant derives from this class: it keys every connection
// it opens (KeyConnection) and copies through the codec (BackupTo).
//
// One object belongs to one document and is used by one thread at a time.

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "document/db/cpp_sqlite3.h"
#include "document/db/sql_bound.h"
#include "document/db/sql_work_bound.h"
#include "document/format_io_base.h"
#include "document/load_budget.h"

// What fetching a note's content from the database would bring into memory,
// measured in the database: the text's bytes, the formatting, link, picture
// and anchor rows, the links' and anchors' strings and the pictures' data.
struct StoredContentSize {
    int64_t text_bytes = 0;
    int64_t items = 0;
    int64_t string_bytes = 0;
    int64_t picture_bytes = 0;
};

class FormatIO_Sqlite : public FormatIO_DynamicBase {
  public:
    // The layout this code reads and writes.
    static constexpr int kSchemaVersion = 19;
    // Every document connection waits this long for a lock.
    static constexpr int kBusyTimeoutMs = 5000;
    // Statements the document's connection keeps prepared.
    static constexpr size_t kKeptStatements = 96;

    // The registry's creator for code 15; null when the allocation fails.
    static std::unique_ptr<FormatIO_Base> Create();

    FormatIO_Sqlite();
    // Close: unsaved edits are rolled back.
    ~FormatIO_Sqlite() override;

    // --- FormatIO_Base ------------------------------------------------------

    // Load results: 0, 1 (abort flag), 3 (wrong key), 4 (a writable file
    // whose tag or property query fails), 5 (not a document), 7 (locked).
    int Load(const std::string& path, NoteDocument* doc, int insert_index) override;
    // Into the own file (same device and inode as the open database): the
    // document data, then commit and the next transaction (0, or 5). Any
    // other path: an export of the walk (0, 1, 7, 10, 11).
    int Save(const std::string& path, const DocumentWalk& walk) override;
    int GetFormat() const override { return kFormatSqlite; }
    // page_count x page_size of the open database; -1 when closed.
    int64_t GetFileSize() override;
    int64_t GetEstimatedSize() override { return GetFileSize(); }
    // A note lacks its text or HTML hash, or an attachment its hash or code.
    bool NeedsHashUpdate() override;
    // Fills in what NeedsHashUpdate finds; with stop_at_first after the first
    // value written. True when anything was written.
    bool UpdateHashes(bool stop_at_first) override;
    // Copies the database at in_path (keyed with `password` when not empty)
    // into a plain file at out_path. Closes this object's own database.
    bool ConvertToPlain(const std::string& in_path, const std::string& out_path,
                        const std::string& password) override;

    // --- FormatIO_DynamicBase -------------------------------------------------

    bool HasAttachments(NoteNode& note) override;
    bool HasNote(NoteNode& note) override;
    void OnNodeInserted(NoteNode& note, bool shift_siblings) override;
    // Deletes every row of the note (anchors and icon included) and records
    // its ID as deleted.
    void OnNodeDeleted(NoteNode& note, bool close_gap) override;
    void ShiftPixOffsetsUp(NoteNode& note, int from_offset, int count) override;
    void ShiftPixOffsetsDown(NoteNode& note, int from_offset, int count) override;
    void FetchNodeAttachment(NoteNode& note, int attachment_index) override;
    void FetchNodeInfo(NoteNode& note, int fields) override;
    bool UpdateNode(NoteNode& note, int fields, bool new_note, std::string* error) override;
    void SetNodeReadOnly(NoteNode& note) override;
    // Stores the attachment at the index (-1: the last) and moves the stored
    // positions of those at or after it one on.
    void OnNodeAttachmentAdded(NoteNode& note, int attachment_index) override;
    void OnNodeAttachmentDeleted(NoteNode& note, int attachment_index) override;
    void OnNodeAttachmentRenamed(NoteNode& note, int attachment_index) override;
    void AddNodePixbuf(NoteNode& note, PixInfo& picture) override;
    void OnNodePixAdded(NoteNode& note, PixInfo& picture, const std::string& bytes) override;
    void OnNodePixDeleted(NoteNode& note, int pix_index) override;
    // The running operation's deadline has passed (sql_work_bound.h).
    bool OutOfTime() override { return work_bound_.PastDeadline(); }
    void OnNodeTagAdded(NoteNode& note, const std::string& tag) override;
    void OnNodeTagRemoved(NoteNode& note, const std::string& tag) override;
    void OnTagDeleted(const std::string& tag) override;
    bool GetReverseLinks(const std::string& note_id, std::vector<std::string>& ids) override;
    void OnNodeIconSet(NoteNode& note, const PixInfo& icon) override;
    void OnNodeIconDeleted(NoteNode& note) override;
    // Moves every row of the note, its anchors and the clone links to it, to
    // the new ID; false at the first failing statement.
    bool OnNodeIDChanged(const std::string& old_id, const std::string& new_id) override;
    void FetchUsedColors(std::map<std::string, int>& colors) override;
    // The size of the stored content of note `note_id` (all 0 for a note
    // without rows). False after a failed read (ReadFailure). Kept until the
    // connection changes a row, so a note read again is measured once.
    bool MeasureStoredContent(const std::string& note_id, StoredContentSize& size);
    // The heap the kept sizes hold.
    int64_t MeasuredBytes() const;
    // Commits, copies the whole database into `path` (created or replaced)
    // and begins the next transaction. False when the target cannot be
    // opened, is the document's own file, or the commit or the copy fails.
    bool BackupTo(const std::string& path) override;
    // BackupTo, then the copy alone gets `new_doc_id` and loses the records
    // of deleted notes and attachments.
    bool BackupAsNewDocument(const std::string& path, const std::string& new_doc_id) override;
    void ExpandAll() override;
    void CollapseAll() override;
    // SaveOptions, SaveBookmarks, SaveDocumentProperties.
    void SaveDocumentData() override;

    // --- Transactions and document data -----------------------------------

    // Rolls back the open transaction (not for a read-only document) and
    // closes the connection.
    void Close();
    // "COMMIT TRANSACTION"; the in-transaction flag stays. The second form
    // logs into a holder of its own and answers whether it worked.
    void CommitTransaction(CppSQLite3Exception* err);
    bool CommitTransaction();
    // "BEGIN" with shared access, else "BEGIN EXCLUSIVE"; nothing for a
    // read-only document. The in-transaction flag stays.
    void BeginTransaction(CppSQLite3Exception* err);
    bool BeginTransaction();
    void SaveOptions() override;
    void SaveBookmarks();
    void SaveDocumentProperties();

    // --- Schema (format_io_sqlite_schema.cpp) -------------------------------

    // The sixteen tables; stops at the first failure.
    void CreateTables(CppSQLite3Exception* err);
    // The thirteen indexes; the first eight stop the chain.
    void CreateIndexes(CppSQLite3Exception* err);
    // 0 to 19: the number of the first probe that fails.
    int DetectSchemaVersion();
    // Brings the open database to version 19 (nothing for a file that
    // cannot be written). Failures stay in the holder.
    void UpgradeSchema(CppSQLite3Exception* err);
    // Gives `table` the layout of `create_sql`, keeping its rows: the columns
    // the old and new layouts share are copied by name.
    bool RebuildTable(const std::string& table, const char* create_sql);
    // Result columns of the table; -1 on failure.
    int GetColumnCount(const std::string& table);
    // Appends the table's first `count` column names (all for a negative
    // count) to `out`, separated by ",".
    bool GetColumnList(std::string& out, const std::string& table, int count);

    // --- Loading helpers (format_io_sqlite_load.cpp) ------------------------

    // Numbers the parent's children 0, 1, 2, ... in their stored order
    // (SiblingLess), through the whole subtree; true when any changed.
    bool RepairSiblingOrder(const std::string& parent_id);
    // Appends the IDs of the document's notes whose parent is parent_id, in
    // document order; returns how many.
    int GetChildIds(const std::string& parent_id, std::vector<std::string>& ids);
    // Lower stored position first; equal positions: the ID that is greater
    // ignoring ASCII case first.
    bool SiblingLess(const std::string& a, const std::string& b) const;
    // A diagnostic that nothing switches on.
    void CheckTreePositions(const std::string& parent_id);
    // Replaces an old custom_properties layout (its definition says
    // "UNIQUE") with the current one and writes the notes' properties back,
    // in one transaction.
    void FixCustomPropertiesTable();
    // After a load into another document: every reference among the
    // appended notes to an ID that was renamed follows the new ID.
    void ApplyMergeIds();

    // Offered for hosts; nothing in the system calls them.
    bool Compact(std::string& error);
    float GetFreePercent();

    // Process-wide: a statement trace installed on every database a load
    // opens, and SQLite's error log.
    static void SetTraceCallback(CppSQLite3DB::TraceCallback callback, void* context);
    static void SetLogCallback(void (*callback)(void*, int, const char*), void* context);

    // The SQLite result code of the first read of the database that failed
    // since the last ClearReadFailure or Close (a load closes first); 0 when
    // none did. A read that fails (FetchNodeInfo, FetchNodeAttachment,
    // GetReverseLinks, FetchUsedColors, HasNote, HasAttachments) is logged
    // and recorded here: what it left in the note or list is incomplete,
    // and a caller that answers from it answers with an error instead.
    int ReadFailure() const { return read_failure_; }
    void ClearReadFailure() { read_failure_ = 0; }

    const std::string& GetDatabasePath() const { return db_path_; }
    // The "format_version" option as the last load read it; -1 when missing.
    int GetStoredFormatVersion() const { return stored_format_version; }
    bool InTransaction() const { return in_transaction_; }
    CppSQLite3DB& Database() { return db_; }
    // The deadline of the operations (sql_work_bound.h), for tests.
    SqlWorkBound& WorkBound() { return work_bound_; }

  protected:
    // Opens `path` on `db` as a document connection: busy time-out, the page
    // key when `key` is not empty (KeyConnection, before the first
    // statement), the hardening and the trace callback. On failure `db` is
    // closed.
    bool OpenConnection(CppSQLite3DB& db, const std::string& path, const std::string& key,
                        CppSQLite3Exception* err);
    // Applies a non-empty page key to a freshly opened connection. The plain
    // format has no codec and fails.
    virtual bool KeyConnection(CppSQLite3DB& db, const std::string& key, CppSQLite3Exception* err);
    // The copy step of BackupTo into an open target connection: commit,
    // backup in one step, begin again. Every result is checked.
    bool BackupInto(CppSQLite3DB& target);
    // Whether `path` names the file this object has open (device and inode,
    // not the text of the path).
    bool IsOwnFile(const std::string& path) const;
    // Takes the identity of the open file anew (after a load, an export, or a
    // re-key that put a new file in place).
    void RememberFileIdentity();
    // One public operation under the work bound, over the database and
    // `extra_bytes` it brings.
    SqlWorkBound::Operation BoundOperation(int64_t extra_bytes = 0) {
        return SqlWorkBound::Operation(work_bound_, db_bytes_ + extra_bytes);
    }
    // Sets the page limit from the database's size now (after a load or a
    // commit) and load_limits.write_allowance; failures are logged.
    void RefreshPageLimit();
    // Notes a failed statement of the document transaction: one that could
    // not be carried out at all (a full file or disk, an I/O or memory
    // failure, damage, the deadline) leaves the transaction incomplete.
    void NoteFailure(const CppSQLite3Exception& err);
    // True (logged) when the open transaction must not be committed: a
    // write in it failed as NoteFailure says, or an operation since the
    // last commit was cut off at its deadline (its partial reads may have
    // been written back). Such a document is closed and loaded afresh.
    bool RefuseCommit(const char* operation);
    // Records a failed read (ReadFailure). One that could not be carried
    // out at all also counts as NoteFailure says: what the document does
    // with an incomplete read must not be committed.
    void NoteReadFailure(const CppSQLite3Exception& err);
    // Forgets the failures above (a new file, a commit, a rollback).
    void ForgetFailures();

    std::string password_;  // the page key; empty in the plain format

  private:
    // ExpandAll and CollapseAll: every note's expanded flag in the database.
    void SetAllExpanded(bool expanded);

    // Load steps (format_io_sqlite_load.cpp).
    int LoadSteps(const std::string& path, int insert_index);
    int OpenForLoad(const std::string& path);
    int ReadNoteTree(int insert_index);
    void ReadNoteRow(const CppSQLite3Query& q, NoteNode& note, const std::string& merge_parent,
                     int position_offset);
    // A merge: the document has a note with this file note's ID already; the
    // note gets a fresh ID (not among `seen` either), the maps record both
    // and a clone's source waits for ApplyMergeIds.
    void RenameMergedNote(NoteNode& note, const std::unordered_set<std::string>& seen);
    // A merge: the note's content from this file, written into the target's
    // database (when it has one) or kept in memory.
    void CopyMergedContent(NoteNode& note, const std::string& file_id,
                           FormatIO_DynamicBase* target_db);
    void ReadAnchorsAndDeletions();
    void CheckParents();
    int ReadTags();
    int ReadCustomProperties();
    int ReadOptions();
    void ReadBookmarks();
    void RegisterLoadedClones();
    // The load's memory: what its rows made (loaded_bytes_, in the terms of
    // document_memory.h), the note vector, while the tree is read its
    // working memory (the parent list and the set of IDs seen), and |extra|
    // bytes about to be taken (a list's growth, a picture's pixels), held
    // by the meter, which gives back what the count no longer needs. False
    // once the load must stop (kLoadNoResources).
    bool MeterLoad(int64_t extra = 0);
    // What the connection holds while the load reads, for MeterLoad.
    int64_t LoadConnectionBytes() const;
    // Failure result of a load step from its holder.
    int LoadFailure(const CppSQLite3Exception& err, const char* format_error);
    // The ID a file note has in the document (its new one after a rename).
    std::string MapFileId(const std::string& file_id) const;
    // The index of a note of this load by its ID in the file; -1 for a row
    // naming no note of this load.
    int LoadedNoteIndex(const std::string& file_id) const;
    // Where the load's repairs are written: this database for a plain load,
    // the document's own database format in a merge (none for a document
    // kept in memory).
    FormatIO_DynamicBase* RepairTarget() const;

    // Save steps (format_io_sqlite_save.cpp).
    int SaveOwnFile();
    int Export(const std::string& path, const DocumentWalk& walk);
    // Writes the walk into a new database at `part` and commits it.
    int ExportInto(const std::string& part, const DocumentWalk& walk);
    int ExportNotes(const DocumentWalk& walk);
    // The clone rules of an export: `copy` (of `note`) becomes what is
    // written. False when the host cancelled the save.
    bool ApplyCloneRules(const NoteNode& note, NoteNode& copy, const DocumentWalk& walk);
    void WriteWholeNote(NoteNode& note);
    // The document's sets of deleted note IDs and attachment codes, into a
    // new file.
    void SaveDeletions();

    // The kinds of missing values UpdateHashes fills in, each for the rows
    // the query with `limit` finds; `wrote` is set when one was written.
    enum class HashFill {
        kGoOn,     // on to the next kind
        kStopped,  // one written with stop_at_first: UpdateHashes answers true
        kFailed,   // UpdateHashes answers false
    };
    HashFill FillTextHashes(const std::string& limit, bool stop_at_first, bool& wrote);
    HashFill FillAttachmentHashes(const std::string& limit, bool stop_at_first, bool& wrote);
    // The HTML hash: fetching the note's content computes it.
    HashFill FillHtmlHashes(const std::string& limit, bool stop_at_first, bool& wrote);
    HashFill FillAttachmentCodes(const std::string& limit, bool stop_at_first, bool& wrote);

    // Per-note helpers (format_io_sqlite_writes.cpp).
    // UpdateNode's rows outside the notes row, in their fixed order: the
    // statement that failed, or null.
    const char* WriteNoteRows(NoteNode& note, int fields, bool new_note, CppSQLite3Exception& err);
    bool RefuseWrite(const char* operation) const;
    void UpdatePixOffset(NoteNode& note, int pix_index);
    // Runs one statement with bound parameters and a holder of its own; on
    // failure logs `message` (with the error, or with the statement and the
    // error when it has two "%s").
    bool RunBound(const char* sql, std::initializer_list<SqlArg> args, const char* message);

    // Upgrades a version 18 file whose tasks lack alarm_mode: rebuilds the
    // notes and tasks tables in the current layout (notes lose the old
    // is_task column), remakes the note hash indexes and renames
    // custo_properties to custom_properties, all under one savepoint. False
    // (with the holder failed) when a rebuild failed and was rolled back.
    bool RebuildOldTables(CppSQLite3Exception* err);
    // The hash indexes of notes, which a rebuild of notes drops.
    bool RecreateNoteIndexes();

    int detected_version_ = -1;
    CppSQLite3DB db_;
    bool in_transaction_ = false;
    std::string db_path_;
    bool has_is_task_ = false;  // notes still has the old column is_task
    std::map<std::string, std::string> new_to_old_ids_;
    std::map<std::string, std::string> old_to_new_ids_;
    std::map<std::string, std::string> held_clone_sources_;  // new ID -> clone source
    int merge_start_ = -1;
    SqlWorkBound work_bound_;
    int64_t db_bytes_ = 0;      // the database's size at the last load or commit
    bool writes_lost_ = false;  // see NoteFailure
    int read_failure_ = 0;      // see ReadFailure
    // Sizes MeasureStoredContent kept, at most kMeasuredNotes, valid while
    // the connection's count of changed rows is measured_changes_.
    static constexpr size_t kMeasuredNotes = 1024;
    std::unordered_map<std::string, StoredContentSize> measured_;
    int64_t measured_changes_ = -1;
    bool merge_ = false;    // the load adds to a document that has notes or a format
    bool loading_ = false;  // Load is running: its repairs may be written
    std::vector<std::string> file_parents_;  // per appended note: its parent ID in the file
    LoadMeter meter_;                        // the load's memory against load_budget
    int64_t loaded_bytes_ = 0;               // what the load's rows made (see MeterLoad)
    int64_t tree_read_bytes_ = 0;            // the tree read's seen set and parents' texts
    int64_t load_file_bytes_ = 0;            // the size of the file being loaded
    // The open database file, for the own-file test.
    bool have_identity_ = false;
    uint64_t file_device_ = 0;
    uint64_t file_inode_ = 0;
};
