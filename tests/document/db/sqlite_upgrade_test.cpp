// Older layouts of the SQLite document format, built from SQL scripts with
// the sqlite3 program: detected, brought up to version 19 with their data,
// and crafted files that must change nothing outside themselves.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "document/db/format_io_sqlite.h"
#include "document/document_iterator.h"
#include "document/stock_icons.h"
#include "tests/document/db/sqlite_format_test_support.h"

namespace {

using qbtest::TempDir;
using sqltest::cli;

// Every table and index of the file as SQLite stores them.
std::string schema(const std::string& db) {
    return cli(db,
               "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE "
               "'sqlite_%' ORDER BY type, name");
}

NoteNode& note_by_id(NoteDocument& doc, const std::string& id, int fields) {
    const int index = doc.GetIdxFromID(id);
    EXPECT_GE(index, 0) << id;
    return *doc.GetNode(index, fields, false);
}

class SqliteUpgradeTest : public ::testing::Test {
  protected:
    std::string Build(const std::string& fixture) {
        const std::string path = dir_.File(fixture + ".qbdb");
        EXPECT_EQ(sqltest::build_fixture(fixture, path), "");
        return path;
    }

    TempDir dir_;
};

TEST_F(SqliteUpgradeTest, OlderLayoutsAreDetectedAndUpgradedToNineteen) {
    struct Case {
        const char* fixture;
        int detected;
    } cases[] = {{"v01", 1}, {"v14", 14}, {"v18", 18}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        const std::string path = Build(c.fixture);
        qbtest::LogCapture log(5);
        NoteDocument doc;
        ASSERT_EQ(sqltest::load(doc, path), kLoadOk);
        EXPECT_TRUE(log.Contains("Sqlite database: detected format version " +
                                 std::to_string(c.detected) + ", latest version is 19"));
        EXPECT_EQ(sqltest::format_of(doc)->DetectSchemaVersion(), 19);
        doc.SetFormatIO(nullptr);  // close: the upgrade stays, it ran outside the transaction
        EXPECT_EQ(cli(path, "PRAGMA integrity_check"), "ok");
        // The tables the rebuild renamed are gone again.
        EXPECT_EQ(schema(path).find("_old"), std::string::npos);
    }
}

TEST_F(SqliteUpgradeTest, VersionOneKeepsNotesTreeTextFormattingLinksAttachmentsAndTags) {
    const std::string path = Build("v01");
    NoteDocument doc;
    ASSERT_EQ(sqltest::load(doc, path), kLoadOk);
    ASSERT_EQ(doc.GetNoteCount(), 3);
    DocumentIterator it(doc);
    EXPECT_EQ(it.GetChildID("", 0), "N1");
    EXPECT_EQ(it.GetChildID("", 1), "N3");
    EXPECT_EQ(it.GetChildID("N1", 0), "N2");

    NoteNode& first = note_by_id(doc, "N1", kFieldAll);
    EXPECT_EQ(first.title, "First");
    EXPECT_EQ(first.rich_text.GetText(), "Hello old world");
    EXPECT_EQ(doctest::show(first.rich_text.formatting), "1@6[0] 2@9[0]");
    ASSERT_EQ(first.rich_text.links.GetCount(), 1);
    EXPECT_EQ(first.rich_text.links[0].note_id, "N2");
    EXPECT_TRUE(first.expanded);

    NoteNode& second = note_by_id(doc, "N2", kFieldAll);
    ASSERT_EQ(second.attachments.size(), 1u);
    EXPECT_EQ(second.attachments[0].data, std::string("\0\1\2\3\4", 5));
    EXPECT_EQ(second.tags, ";legacy;");
    EXPECT_EQ(second.finished, 1);
    // The size column added by the upgrade was filled from the data.
    EXPECT_EQ(cli(path, "SELECT att_size FROM attachments"), "5");
}

TEST_F(SqliteUpgradeTest, RebuildCopiesColumnsByNameAndTakesTheOldPropertiesTable) {
    const std::string path = Build("v18");
    NoteDocument doc;
    ASSERT_EQ(sqltest::load(doc, path), kLoadOk);
    EXPECT_EQ(doc.title, "Eighteen");

    NoteNode& reminder = note_by_id(doc, "N1", kFieldAll);
    EXPECT_EQ(reminder.title, "Reminder");
    EXPECT_EQ(reminder.rich_text.GetText(), "Task note");
    EXPECT_EQ(reminder.date_created, 1600000100);
    EXPECT_EQ(reminder.date_modified, 1600000200);
    EXPECT_EQ(reminder.finished, 1);
    EXPECT_EQ(reminder.icon_info, StockIcons::Instance().GetName(3));
    const Task& task = reminder.task;
    ASSERT_TRUE(task.enabled);
    EXPECT_EQ(task.priority, 4);
    EXPECT_EQ(task.status, 2);
    EXPECT_EQ(task.repeat, 1);
    EXPECT_EQ(task.date_due.GetTime(), 1700000000);
    EXPECT_EQ(task.date_created.GetTime(), 1690000000);
    EXPECT_EQ(task.date_last_acknowledged.GetTime(), 1695000000);
    EXPECT_FALSE(task.date_completed.IsValid());
    EXPECT_EQ(task.alarm_sound, "ding.wav");
    EXPECT_EQ(task.script_path, "task.sh");
    ASSERT_EQ(reminder.custom_properties.size(), 1u);
    EXPECT_EQ(reminder.custom_properties[0].first, "kept");
    ASSERT_EQ(doc.custom_properties.size(), 1u);
    EXPECT_EQ(doc.custom_properties[0].second, "level");

    // The old column is_task went with the rebuild: a new note (which the
    // document inserts through its format) is stored in the layout as it is
    // now.
    NoteNode& added = sqltest::add_note(doc, "", "Added");
    const std::string added_id = added.id;
    ASSERT_TRUE(sqltest::format_of(doc)->UpdateNode(added, kFieldTitle, false, nullptr));
    ASSERT_EQ(sqltest::format_of(doc)->Save(path, sqltest::walk_all(doc)), kSaveOk);
    doc.SetFormatIO(nullptr);
    EXPECT_EQ(cli(path, "SELECT note_title FROM notes WHERE note_id='" + added_id + "'"), "Added");
    EXPECT_EQ(cli(path, "SELECT sql FROM sqlite_master WHERE name='tasks'"),
              "CREATE TABLE [tasks] (  [task_id] INTEGER  NOT NULL PRIMARY KEY AUTOINCREMENT,  "
              "[note_id] VARCHAR(30) UNIQUE NOT NULL,  [date_created] INTEGER  NULL,  [date_due] "
              "INTEGER  NULL,  [date_completed] INTEGER  NULL,  [date_expire] INTEGER  NULL,  "
              "[date_last_acknowledged] INTEGER  NULL,  [task_priority] INTEGER  NULL,  "
              "[task_status] INTEGER  NULL,  [task_repeating] INTEGER  NULL,  [script_path] TEXT "
              "NULL,  [alarm_sound] TEXT NULL,  [alarm_mode] INTEGER  NULL,  [alarm_offset] "
              "INTEGER  NULL,  [time_charge] INTEGER  NULL  )");
}

TEST_F(SqliteUpgradeTest, CraftedColumnNamesTriggerAndViewChangeNothingOutsideTheFile) {
    const std::string path = Build("hostile_rebuild");
    const std::filesystem::path probe = "qb_attach_probe.db";
    std::filesystem::remove(probe);
    const std::string schema = cli(path, "SELECT name, sql FROM sqlite_master ORDER BY name");
    {
        // The trigger and the view are a program in the file: refused before
        // the upgrade touches anything.
        NoteDocument doc;
        EXPECT_EQ(sqltest::load(doc, path), kLoadNotDocument);
        doc.SetFormatIO(nullptr);
        EXPECT_EQ(cli(path, "SELECT name, sql FROM sqlite_master ORDER BY name"), schema);
    }
    // Without them, the crafted column names alone: the rebuild goes through
    // with the values in their columns.
    ASSERT_EQ(cli(path,
                  "DROP TRIGGER hostile; DROP VIEW custo_properties; CREATE TABLE "
                  "custo_properties (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, note_id "
                  "VARCHAR(30) NULL, prop_name VARCHAR(40) NOT NULL, prop_value VARCHAR(255) "
                  "NULL); INSERT INTO custo_properties SELECT id, note_id, prop_name, prop_value "
                  "FROM custom_properties"),
              "");
    NoteDocument doc;
    ASSERT_EQ(sqltest::load(doc, path), kLoadOk);
    NoteNode& reminder = note_by_id(doc, "N1", kFieldAll);
    EXPECT_EQ(reminder.task.priority, 4);
    EXPECT_EQ(reminder.task.alarm_sound, "ding.wav");
    ASSERT_EQ(reminder.custom_properties.size(), 1u);
    EXPECT_EQ(reminder.custom_properties[0].second, "yes");
    doc.SetFormatIO(nullptr);

    EXPECT_FALSE(std::filesystem::exists(probe));
    EXPECT_FALSE(std::filesystem::exists(dir_.File("qb_attach_probe.db")));
    EXPECT_EQ(cli(path, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(cli(path, "PRAGMA database_list"), "0|main|" + path);
}

TEST_F(SqliteUpgradeTest, FailedRebuildIsRolledBackAndFailsTheLoad) {
    // A table in the way of the rename: the rebuild cannot finish, and the
    // file keeps notes and tasks as they were instead of loading half
    // upgraded.
    const std::string path = Build("v18");
    ASSERT_EQ(cli(path, "CREATE TABLE tasks_old (x)"), "");
    const std::string before = cli(path, "SELECT name, sql FROM sqlite_master ORDER BY name");
    NoteDocument doc;
    EXPECT_EQ(sqltest::load(doc, path), kLoadNotDocument);
    doc.SetFormatIO(nullptr);
    EXPECT_EQ(cli(path, "SELECT name, sql FROM sqlite_master ORDER BY name"), before);
    EXPECT_EQ(cli(path, "SELECT count(*) FROM notes WHERE is_task=1"), "1");
}

}  // namespace
