// FormatIO_Sqlite: laying the layout down, detecting an older one and
// bringing it up to version 19.
//
// Every step of the upgrade can run again safely: each tests for its column
// or uses "IF NOT EXISTS". The detected version is kept for the life of the
// object, so later calls (one per save) repeat the steps from it.

#include <glib/gstdio.h>
#include <strings.h>
#include <unistd.h>

#include <cassert>

#include <string>
#include <vector>

#include "document/db/format_io_sqlite.h"
#include "document/db/sql_bound.h"
#include "document/db/sqlite_document_schema.h"
#include "foundation/debug_log.h"
#include "foundation/file_utils.h"
#include "foundation/stopwatch.h"

namespace {

// The version probes in order: the first that fails gives the version.
struct Probe {
    const char* table;  // null: the index probe
    const char* name;
};

constexpr Probe kVersionProbes[] = {
    {"notes", "note_id"},
    {"notes", "is_readonly"},
    {"notes", "note_clone_id"},
    {"notes", "syntax_highlight"},
    {"tasks", "alarm_sound"},
    {"formatting", "fmt_value"},
    {"custom_properties", "note_id"},
    {"notes", "use_custom_txt_color"},
    {"icons", "note_id"},
    {"attachments", "att_size"},
    {"notes", "use_custom_note_bkg_color"},
    {"notes", "hash"},
    {"notes", "hash_html"},
    {"anchors", "anc_id"},
    {nullptr, "IDX_NOTE_HASH"},
    {"deletions", "del_id"},
    {"tasks", "script_path"},
    {"deletions_attachments", "del_id"},
    {"tasks", "alarm_mode"},
};
static_assert(sizeof kVersionProbes / sizeof kVersionProbes[0] == FormatIO_Sqlite::kSchemaVersion);

// A table rebuild that takes longer is logged with its time.
constexpr int64_t kSlowRebuildMs = 100;

bool failed(const CppSQLite3Exception* err) {
    return err && err->Code() != 0;
}

// The declared columns of a table (or view), by a bound query: the name read
// from a file never becomes statement text.
bool table_columns(CppSQLite3DB& db, const std::string& table, std::vector<std::string>& out) {
    CppSQLite3Exception err;
    BoundQuery q(db, "SELECT name FROM pragma_table_info(?)", {table}, &err);
    while (!q.Eof()) {
        out.push_back(column_text(q.Row(), 0));
        q.Next(&err);
    }
    if (err.Code() != 0) {
        debug_log(2, "%s\n", err.Message());
        return false;
    }
    return true;
}

// Runs one statement that we built, alone, with a holder of its own; logs
// `message` with the failure.
bool run_single(CppSQLite3DB& db, const std::string& sql, const char* message) {
    CppSQLite3Exception err;
    execute_bound(db, sql.c_str(), {}, &err);
    if (err.Code() != 0) {
        debug_log(2, message, err.Message());
        return false;
    }
    return true;
}

// The statements of the upgrade steps, all on one connection and one
// failure holder (which may be null: failures are then not kept).
class UpgradeStatements {
  public:
    UpgradeStatements(CppSQLite3DB& db, CppSQLite3Exception* err) : db_(db), err_(err) {}

    bool HasTable(const char* table) { return db_.TableExists(table); }
    bool Lacks(const char* table, const char* column) { return !db_.ColumnExists(table, column); }
    void Exec(const char* sql) { db_.Execute(sql, err_); }
    void Query(const char* sql) { db_.ExecuteQuery(sql, err_); }
    // A failing "stop" step ends the upgrade with no integrity check: true
    // (logged with `message`) when the holder holds a failure.
    bool Stop(const char* message = kAlterFailed) {
        if (!failed(err_)) {
            return false;
        }
        debug_log(2, message, err_->Message());
        return true;
    }
    // A failing "go on" step is logged and the upgrade continues.
    void GoOn() {
        if (failed(err_)) {
            debug_log(2, kAlterFailed, err_->Message());
        }
    }

  private:
    static constexpr const char* kAlterFailed = "Sqlite format [alter db]: Error: %s\n";

    CppSQLite3DB& db_;
    CppSQLite3Exception* err_;
};

// Each step brings a database of version N to N + 1; false ends the upgrade.
// Steps up to 11 stop at a failure, the later ones go on.

bool upgrade_from_1(UpgradeStatements& s) {
    if (s.Lacks("notes", "is_readonly")) {
        s.Exec("ALTER TABLE [notes] ADD [is_readonly] BOOLEAN NULL");
    }
    if (s.Lacks("notes", "is_template")) {
        s.Exec("ALTER TABLE [notes] ADD [is_template] BOOLEAN NULL");
    }
    s.Exec(kSchemaTableSql[kTableOptions]);
    s.Exec(kSchemaTableSql[kTableBookmarks]);
    s.Exec(kSchemaTableSql[kTableTasks]);
    s.Exec(kSchemaIndexSql[kIndexFormattingNoteOffset]);
    s.Exec(kSchemaIndexSql[kIndexLinksNoteOffset]);
    return !s.Stop();
}

bool upgrade_from_2(UpgradeStatements& s) {
    if (!s.HasTable("tasks")) {
        s.Exec(kSchemaTableSql[kTableTasks]);
    } else if (s.Lacks("tasks", "date_created")) {
        s.Exec("DROP TABLE [tasks]");
        s.Exec(kSchemaTableSql[kTableTasks]);
    }
    if (s.Lacks("notes", "note_clone_id")) {
        s.Exec("ALTER TABLE [notes] ADD [note_clone_id] VARCHAR(30) NULL");
    }
    return !s.Stop();
}

bool upgrade_from_3(UpgradeStatements& s) {
    if (s.Lacks("notes", "syntax_highlight")) {
        s.Exec("ALTER TABLE [notes] ADD [syntax_highlight] VARCHAR(120) NULL");
    }
    return !s.Stop();
}

bool upgrade_from_4(UpgradeStatements& s) {
    if (s.Lacks("tasks", "alarm_sound")) {
        s.Exec("ALTER TABLE [tasks] ADD [alarm_sound] TEXT NULL");
        return !s.Stop();
    }
    return true;
}

bool upgrade_from_5(UpgradeStatements& s) {
    if (s.Lacks("formatting", "fmt_value")) {
        s.Exec("ALTER TABLE [formatting] ADD [fmt_value] INTEGER NULL");
        return !s.Stop();
    }
    return true;
}

bool upgrade_from_6(UpgradeStatements& s) {
    s.Exec(kSchemaTableSql[kTableCustomProperties]);
    return !s.Stop("Sqlite format [create props]: Error: %s\n");
}

bool upgrade_from_7(UpgradeStatements& s) {
    if (s.Lacks("notes", "use_custom_txt_color")) {
        s.Exec("ALTER TABLE [notes] ADD [use_custom_txt_color] BOOLEAN NULL");
        s.Exec("ALTER TABLE [notes] ADD [use_custom_bkg_color] BOOLEAN NULL");
        s.Exec("ALTER TABLE [notes] ADD [use_custom_font] BOOLEAN NULL");
        s.Exec("ALTER TABLE [notes] ADD [custom_txt_color] VARCHAR(50) NULL");
        s.Exec("ALTER TABLE [notes] ADD [custom_bkg_color] VARCHAR(50) NULL");
        s.Exec("ALTER TABLE [notes] ADD [custom_font] VARCHAR(255) NULL");
        return !s.Stop();
    }
    return true;
}

bool upgrade_from_8(UpgradeStatements& s) {
    s.Exec(kSchemaTableSql[kTableIcons]);
    return !s.Stop();
}

bool upgrade_from_9(UpgradeStatements& s) {
    if (s.Lacks("attachments", "att_size")) {
        s.Exec("ALTER TABLE [attachments] ADD [att_size] INTEGER NOT NULL DEFAULT 0");
        if (s.Stop()) {
            return false;
        }
    }
    s.Query("UPDATE attachments SET att_size=LENGTH(att_data)");
    return !s.Stop();
}

bool upgrade_from_10(UpgradeStatements& s) {
    if (s.Lacks("notes", "use_custom_note_bkg_color")) {
        s.Exec("ALTER TABLE [notes] ADD [use_custom_note_bkg_color] BOOLEAN  NULL");
        if (s.Stop()) {
            return false;
        }
        s.Exec("ALTER TABLE [notes] ADD [custom_note_bkg_color] VARCHAR(50) NULL");
        return !s.Stop();
    }
    return true;
}

bool upgrade_from_11(UpgradeStatements& s) {
    if (s.Lacks("notes", "hash")) {
        s.Exec("ALTER TABLE [notes] ADD [hash] VARCHAR(64) NULL");
        if (s.Stop()) {
            return false;
        }
        s.Exec("ALTER TABLE [attachments] ADD [hash] VARCHAR(64) NULL");
        return !s.Stop();
    }
    return true;
}

bool upgrade_from_12(UpgradeStatements& s) {
    if (s.Lacks("notes", "hash_html")) {
        s.Exec("ALTER TABLE [notes] ADD [hash_html] VARCHAR(64) NULL");
        s.GoOn();
    }
    return true;
}

bool upgrade_from_13(UpgradeStatements& s) {
    s.Exec(kSchemaTableSql[kTableAnchors]);
    s.GoOn();
    return true;
}

bool upgrade_from_14(UpgradeStatements& s) {
    s.Exec(kSchemaIndexSql[kIndexNoteHash]);
    s.GoOn();
    s.Exec(kSchemaIndexSql[kIndexNoteHashHtml]);
    s.GoOn();
    return true;
}

bool upgrade_from_15(UpgradeStatements& s) {
    s.Exec(kSchemaTableSql[kTableDeletions]);
    s.GoOn();
    return true;
}

bool upgrade_from_16(UpgradeStatements& s) {
    if (s.Lacks("tasks", "script_path")) {
        s.Exec("ALTER TABLE [tasks] ADD [script_path] TEXT NULL");
        s.GoOn();
    }
    return true;
}

bool upgrade_from_17(UpgradeStatements& s) {
    s.Exec(kSchemaIndexSql[kIndexDeletionsNote]);
    s.GoOn();
    s.Exec(kSchemaTableSql[kTableDeletionsAttachments]);
    s.GoOn();
    s.Exec(kSchemaIndexSql[kIndexDeletionsAttNote]);
    s.GoOn();
    if (s.Lacks("attachments", "att_code")) {
        s.Exec("ALTER TABLE [attachments] ADD [att_code] VARCHAR(30) NULL");
        s.GoOn();
    }
    return true;
}

// The last step (from 18) rebuilds tables and is the object's own
// (RebuildOldTables); version 0 gets the whole layout instead of steps.
constexpr int kRebuildStep = FormatIO_Sqlite::kSchemaVersion - 1;
using UpgradeStep = bool (*)(UpgradeStatements&);
constexpr UpgradeStep kUpgradeSteps[kRebuildStep] = {
    nullptr,         upgrade_from_1,  upgrade_from_2,  upgrade_from_3,  upgrade_from_4,
    upgrade_from_5,  upgrade_from_6,  upgrade_from_7,  upgrade_from_8,  upgrade_from_9,
    upgrade_from_10, upgrade_from_11, upgrade_from_12, upgrade_from_13, upgrade_from_14,
    upgrade_from_15, upgrade_from_16, upgrade_from_17,
};

// The integrity check after an upgrade: anything but "ok" is answered by
// rebuilding the indexes.
void check_integrity(CppSQLite3DB& db, CppSQLite3Exception* err) {
    CppSQLite3Query check = db.ExecuteQuery("PRAGMA integrity_check", err);
    if (failed(err)) {
        debug_log(2, "%s\n", err->Message());
    }
    if (check.Eof()) {
        return;
    }
    const std::string answer = column_text(check, 0);
    if (answer == "ok") {
        return;
    }
    debug_log(3, "Sqlite index corruption detected, rebuilding indexes: %s\n", answer.c_str());
    check.Finalize();
    db.ExecuteQuery("REINDEX", err);
    if (failed(err)) {
        debug_log(2, "Sqlite format [compact database]: Error: %s\n", err->Message());
    }
}

}  // namespace

void FormatIO_Sqlite::CreateTables(CppSQLite3Exception* err) {
    const auto op = BoundOperation();
    for (const char* sql : kSchemaTableSql) {
        db_.Execute(sql, err);
        if (failed(err)) {
            debug_log(2, "Sqlite format [create tables]: Error: %s\n", err->Message());
            return;
        }
    }
}

void FormatIO_Sqlite::CreateIndexes(CppSQLite3Exception* err) {
    const auto op = BoundOperation();
    for (int i = 0; i < kSchemaIndexCount; ++i) {
        db_.Execute(kSchemaIndexSql[i], err);
        if (failed(err)) {
            debug_log(2, "Sqlite format [create indexes]: Error: %s\n", err->Message());
            // The first eight stop the chain; the rest are each tried.
            if (i < kIndexIcons) {
                return;
            }
        }
    }
}

int FormatIO_Sqlite::DetectSchemaVersion() {
    const auto op = BoundOperation();
    int version = 0;
    for (const Probe& probe : kVersionProbes) {
        const bool present =
            probe.table ? db_.ColumnExists(probe.table, probe.name) : db_.IndexExists(probe.name);
        if (!present) {
            return version;
        }
        ++version;
    }
    return version;
}

int FormatIO_Sqlite::GetColumnCount(const std::string& table) {
    const auto op = BoundOperation();
    std::vector<std::string> columns;
    if (!table_columns(db_, table, columns)) {
        return -1;
    }
    return static_cast<int>(columns.size());
}

bool FormatIO_Sqlite::GetColumnList(std::string& out, const std::string& table, int count) {
    const auto op = BoundOperation();
    std::vector<std::string> columns;
    if (!table_columns(db_, table, columns)) {
        return false;
    }
    for (size_t i = 0; i < columns.size() && (count < 0 || static_cast<int>(i) < count); ++i) {
        if (!out.empty()) {
            out += ',';
        }
        out += columns[i];
    }
    return true;
}

bool FormatIO_Sqlite::RebuildTable(const std::string& table, const char* create_sql) {
    const auto op = BoundOperation();
    // Every identifier is quoted and every statement runs alone, so column
    // names in a crafted file cannot add statements; columns are matched by
    // name, so an old layout with other or reordered columns keeps each
    // value in its column.
    const std::string old_table = table + "_old";
    const std::string quoted = quote_sql_identifier(table);
    const std::string quoted_old = quote_sql_identifier(old_table);
    if (!run_single(db_, "ALTER TABLE " + quoted + " RENAME TO " + quoted_old,
                    "Sqlite format [rename table]: Error: %s\n")) {
        return false;
    }
    if (!run_single(db_, create_sql, "Sqlite format [create new table]: Error: %s\n")) {
        return false;
    }
    std::vector<std::string> new_columns;
    std::vector<std::string> old_columns;
    if (!table_columns(db_, table, new_columns) || !table_columns(db_, old_table, old_columns)) {
        return false;
    }
    std::string list;
    for (const std::string& column : new_columns) {
        for (const std::string& old : old_columns) {
            if (strcasecmp(column.c_str(), old.c_str()) == 0) {
                if (!list.empty()) {
                    list += ',';
                }
                list += quote_sql_identifier(column);
                break;
            }
        }
    }
    if (!list.empty() &&
        !run_single(
            db_, "INSERT INTO " + quoted + " (" + list + ") SELECT " + list + " FROM " + quoted_old,
            "Sqlite format [insert from tmp]: Error: %s\n")) {
        return false;
    }
    return run_single(db_, "DROP TABLE " + quoted_old,
                      "Sqlite format [drop tmp table]: Error: %s\n");
}

void FormatIO_Sqlite::UpgradeSchema(CppSQLite3Exception* err) {
    const auto op = BoundOperation();
    if (detected_version_ == kSchemaVersion) {
        debug_log(4, "Sqlite database: skip format upgrade check (latest version)\n");
        return;
    }
    if (g_access(db_path_.c_str(), F_OK) == 0 && !is_file_writeable(db_path_)) {
        debug_log(4, "Sqlite database: skip format upgrade check (read-only file)\n");
        return;
    }
    debug_log(5, "Sqlite database: check format upgrade\n");
    if (detected_version_ < 0) {
        detected_version_ = DetectSchemaVersion();
        has_is_task_ = db_.ColumnExists("notes", "is_task");
    }
    const int version = detected_version_;
    if (version == kSchemaVersion) {
        debug_log(4, "Sqlite database: skip format upgrade check (latest version)\n");
        return;
    }
    debug_log(5, "Sqlite database: detected format version %d, latest version is %d\n", version,
              kSchemaVersion);
    if (version == 0) {
        CreateTables(err);
        return;
    }
    assert(version > 0 && version < kSchemaVersion);

    UpgradeStatements statements(db_, err);
    for (int step = version; step < kSchemaVersion; ++step) {
        debug_log(4, "Sqlite database: update format from version %d to %d\n", step, step + 1);
        if (step == kRebuildStep) {
            if (statements.Lacks("tasks", "alarm_mode") && !RebuildOldTables(err)) {
                return;
            }
            continue;
        }
        assert(kUpgradeSteps[step] != nullptr);
        if (!kUpgradeSteps[step](statements)) {
            return;
        }
    }

    // The rebuild of the last step drops the old column is_task: new note
    // rows must follow the layout as it is now.
    has_is_task_ = db_.ColumnExists("notes", "is_task");
    check_integrity(db_, err);
}

bool FormatIO_Sqlite::RecreateNoteIndexes() {
    // The indexes of the old notes table went with it; without them the
    // file would be taken for version 14 at its next load.
    return run_single(db_, kSchemaIndexSql[kIndexNoteHash],
                      "Sqlite format [create indexes]: Error: %s\n") &&
           run_single(db_, kSchemaIndexSql[kIndexNoteHashHtml],
                      "Sqlite format [create indexes]: Error: %s\n");
}

bool FormatIO_Sqlite::RebuildOldTables(CppSQLite3Exception* err) {
    // One savepoint around the rebuilds, so that a failure leaves notes,
    // tasks and custom_properties as they were, also when the caller is
    // inside a transaction already.
    Stopwatch watch;
    db_.Execute("SAVEPOINT qb_rebuild", err);
    auto undo = [this, err]() {
        db_.Execute("ROLLBACK TO qb_rebuild", err);
        db_.Execute("RELEASE qb_rebuild", err);
    };
    if (!RebuildTable("notes", kSchemaTableSql[kTableNotes]) ||
        !RebuildTable("tasks", kSchemaTableSql[kTableTasks]) || !RecreateNoteIndexes()) {
        undo();
        // The tables keep a layout this code cannot read: the caller must
        // not take the file for a document of version 19.
        CppSQLite3Exception::Report(err, CPPSQLITE_ERROR, "table rebuild failed");
        return false;
    }
    if (db_.ColumnExists("custo_properties", "note_id")) {
        db_.Execute("DROP TABLE [custom_properties]", err);
        if (!failed(err)) {
            db_.Execute("ALTER TABLE [custo_properties] RENAME TO [custom_properties]", err);
        }
        if (failed(err)) {
            debug_log(2, "Sqlite format [rename notes]: Error: %s\n", err->Message());
            undo();
            return false;
        }
    }
    if (watch.GetElapsedMs() > kSlowRebuildMs) {
        std::string elapsed;
        format_elapsed_ms(watch.GetElapsedMs(), elapsed);
        debug_log(5, "Sql fix executed in %s!\n", elapsed.c_str());
    }
    db_.Execute("RELEASE qb_rebuild", err);
    return true;
}
