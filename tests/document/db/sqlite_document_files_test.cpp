// The SQLite formats behind NoteDocument's own Load and Save: passwords of
// encrypted databases, saves into the open file and exports over an existing
// file.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "document/db/format_io_sqlite_enc.h"
#include "tests/document/db/sqlite_format_test_support.h"

namespace {

using qbtest::read_file;
using qbtest::TempDir;
using sqltest::cli;

constexpr const char* kPassword = "correct horse";
constexpr const char* kNoteText = "Hello bold world";

int save(NoteDocument& doc, const std::string& path, const std::string& password,
         bool adopt = true) {
    return doc.Save(path, sqltest::walk_all(doc), adopt, 0, "", password, 0, 0, true);
}

NoteNode* find(NoteDocument& doc, const std::string& title, int fields) {
    for (size_t i = 0; i < doc.notes.size(); ++i) {
        if (doc.notes[i].title == title) {
            return doc.GetNode(static_cast<int>(i), fields, false);
        }
    }
    return nullptr;
}

TEST(SqliteDocumentFiles, EncryptedDocumentTakesItsPasswordThroughLoadAndSave) {
    sqltest::register_format();
    TempDir dir;
    const std::string path = dir.File("doc.qbde");
    {
        NoteDocument doc;
        sqltest::make_sample(doc);
        ASSERT_EQ(save(doc, path, kPassword), kSaveOk);
        EXPECT_EQ(doc.GetFormatIO()->GetFormat(), kFormatSqliteEnc);
    }
    const std::string stored = read_file(path);
    EXPECT_EQ(stored.find(kNoteText), std::string::npos);
    EXPECT_EQ(stored.find("SQLite format 3"), std::string::npos);

    struct Case {
        const char* password;
        int result;
    };
    for (const Case& c : {Case{"", kLoadBadPassword}, Case{"wrong", kLoadBadPassword}}) {
        SCOPED_TRACE(c.password);
        NoteDocument refused;
        EXPECT_EQ(refused.Load(path, c.password, 0, false, false, -1), c.result);
        EXPECT_TRUE(refused.password.empty());
    }
    EXPECT_TRUE(read_file(path) == stored);

    {
        NoteDocument doc;
        ASSERT_EQ(doc.Load(path, kPassword, 0, false, false, -1), kLoadOk);
        NoteNode* alpha = find(doc, "Alpha 'quoted'", kFieldText);
        ASSERT_NE(alpha, nullptr);
        EXPECT_EQ(alpha->rich_text.GetText(), kNoteText);
        // A save into its own file needs no password argument: the document
        // keeps the one it was loaded with.
        alpha->title = "Alpha saved";
        ASSERT_TRUE(doc.GetDynamicFormat()->UpdateNode(*alpha, kFieldTitle, false, nullptr));
        ASSERT_EQ(save(doc, path, ""), kSaveOk);
        EXPECT_EQ(doc.GetFormatIO()->GetFormat(), kFormatSqliteEnc);

        // A plain copy under another name is written in the clear.
        const std::string plain = dir.File("plain.qbdb");
        ASSERT_EQ(save(doc, plain, "", false), kSaveOk);
        EXPECT_EQ(cli(plain, "SELECT count(*) FROM notes WHERE note_title='Alpha saved'"), "1");
    }
    NoteDocument again;
    ASSERT_EQ(again.Load(path, kPassword, 0, false, false, -1), kLoadOk);
    EXPECT_NE(find(again, "Alpha saved", 0), nullptr);
}

TEST(SqliteDocumentFiles, FailedExportLeavesTheFileItWouldReplace) {
    sqltest::register_format();
    TempDir dir;
    const std::string source = dir.File("ops.qbdb");
    ASSERT_EQ(sqltest::build_fixture("v19_ops", source), "");
    const std::string target = dir.File("target.qbdb");
    ASSERT_EQ(sqltest::build_fixture("v19_ops", target), "");
    ASSERT_EQ(cli(target, "UPDATE notes SET note_title='Kept' WHERE note_id='P'"), "");
    const std::string before = read_file(target);

    NoteDocument doc;
    ASSERT_EQ(doc.Load(source, "", 0, true, false, -1), kLoadOk);
    // A branch whose clone has its source outside it: the base host answers
    // the clone question with a cancel, after the export has begun.
    DocumentWalk branch;
    branch.Init(&doc, nullptr, kWalkBranch, doc.GetIdxFromID("C2"), false);
    EXPECT_EQ(doc.Save(target, branch, false, 0, "", "", 0, 0, false), kSaveCancelled);
    EXPECT_TRUE(read_file(target) == before);
    EXPECT_EQ(cli(target, "SELECT note_title FROM notes WHERE note_id='P'"), "Kept");

    // A complete export replaces it.
    branch.Init(&doc, nullptr, kWalkBranch, doc.GetIdxFromID("C1"), false);
    ASSERT_EQ(doc.Save(target, branch, false, 0, "", "", 0, 0, false), kSaveOk);
    EXPECT_EQ(cli(target, "SELECT group_concat(note_id) FROM notes"), "C1");
}

}  // namespace
