// The note fetch of the SQLite format: its statements stay prepared on the
// document's connection for the next request and go with the connection, and
// a note with a very large formatting table is read in time linear in it.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>

#include "document/db/format_io_sqlite.h"
#include "document/db/format_io_sqlite_enc.h"
#include "tests/document/db/sqlite_format_test_support.h"

namespace {

using qbtest::TempDir;
using sqltest::cli;
using sqltest::live_statements;

// What a reading request fetches: every part of the note.
constexpr int kAllFields = 0xffff;

// SQL for a note C0 of 100,000 characters, and rows generated for it.
constexpr const char* kLongText =
    "UPDATE notes SET note_text=printf('%.*c', 100000, 'x') WHERE note_id='C0';";
constexpr const char* kFormattingInsert =
    "INSERT INTO formatting (note_id, note_offset, fmt_tag, fmt_color, fmt_font, fmt_value)";
constexpr const char* kImagesInsert =
    "INSERT INTO images (note_id, note_offset, image_title, image_data, is_png)";

// `insert` of `count` rows, each `select` over i = 0, 1, ...
std::string generated_rows(const char* insert, int count, const char* select) {
    return std::string(insert) + " WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM c " +
           "WHERE i < " + std::to_string(count - 1) + ") " + select + " FROM c;";
}

// The fetched parts of a note as text, to compare two fetches.
std::string describe(const NoteNode& note) {
    std::string out = note.rich_text.GetText() + "|" + note.text_hash + "|" + note.tags;
    for (const FmtInfo& tag : note.rich_text.formatting) {
        out += "|f" + std::to_string(tag.kind) + "@" + std::to_string(tag.offset);
    }
    for (const AttachmentInfo& att : note.attachments) {
        out += "|a" + att.title + ":" + std::to_string(att.data.size());
    }
    for (int i = 0; i < note.rich_text.pictures.GetCount(); ++i) {
        out += "|p" + std::to_string(note.rich_text.pictures[i].offset);
    }
    for (const LinkInfo& link : note.rich_text.links) {
        out += "|l" + link.note_id;
    }
    for (const auto& [name, value] : note.custom_properties) {
        out += "|c" + name + "=" + value;
    }
    return out;
}

TEST(SqliteFetch, StatementsAreKeptAcrossFetchesAndGoWithTheConnection) {
    TempDir dir;
    const std::string path = dir.File("ops.qbdb");
    ASSERT_EQ(sqltest::build_fixture("v19_ops", path), "");
    NoteDocument doc;
    ASSERT_EQ(sqltest::load(doc, path), kLoadOk);
    FormatIO_Sqlite* format = sqltest::format_of(doc);

    NoteNode first = doc.notes[doc.GetIdxFromID("C1")];
    format->FetchNodeInfo(first, kAllFields);
    const std::string expected = describe(first);
    EXPECT_NE(expected.find("|aone.txt:2"), std::string::npos) << expected;
    const int kept = live_statements(format->Database());
    EXPECT_GT(kept, 5);
    for (int i = 0; i < 50; ++i) {
        NoteNode again = doc.notes[doc.GetIdxFromID("C1")];
        format->FetchNodeInfo(again, kAllFields);
        ASSERT_EQ(describe(again), expected);
    }
    // Prepared once, then reused: no statement more after fifty fetches.
    EXPECT_EQ(live_statements(format->Database()), kept);

    // A write through kept statements, then a fetch of the other note sees
    // it.
    NoteNode& c0 = *doc.GetNode(doc.GetIdxFromID("C0"), kAllFields, false);
    c0.custom_properties = {{"k", "v"}};
    ASSERT_TRUE(format->UpdateNode(c0, kFieldCustomProperties, false, nullptr));
    NoteNode reread = doc.notes[doc.GetIdxFromID("C0")];
    format->FetchNodeInfo(reread, kFieldCustomProperties);
    EXPECT_NE(describe(reread).find("|ck=v"), std::string::npos) << describe(reread);

    // Closing finalizes them: SQLite closes without a busy connection left.
    format->Close();
    EXPECT_FALSE(format->Database().IsOpen());
}

TEST(SqliteFetch, KeptStatementsDoNotStopAPasswordChange) {
    TempDir dir;
    const std::string path = dir.File("enc.qbde");
    NoteDocument source;
    sqltest::make_sample(source);
    FormatIO_SqliteEnc writer;
    writer.SetPassword("first");
    ASSERT_EQ(writer.Save(path, sqltest::walk_all(source)), kSaveOk);
    writer.Close();

    NoteDocument doc;
    auto format = std::make_unique<FormatIO_SqliteEnc>();
    format->SetPassword("first");
    ASSERT_EQ(format->Load(path, &doc, -1), kLoadOk);
    NoteNode note = doc.notes[0];
    format->FetchNodeInfo(note, kAllFields);
    ASSERT_TRUE(format->ChangePassword("second"));
    NoteNode after = doc.notes[0];
    format->FetchNodeInfo(after, kAllFields);
    EXPECT_EQ(describe(after), describe(note));
}

// 200,000 formatting rows of one note: colour begins without ends (each
// walked to the list's end by a tag-at-a-time repair) and matched bold
// pairs. A quadratic step takes minutes of CPU here; linear work, seconds.
// No deadline: the work is what is bounded, not the machine's speed.
TEST(SqliteFetch, LargeFormattingTableIsFetchedAndRepairedInLinearTime) {
    TempDir dir;
    const std::string path = dir.File("formatting.qbdb");
    ASSERT_EQ(sqltest::build_fixture("v19_ops", path), "");
    ASSERT_EQ(cli(path, kLongText +
                            generated_rows(kFormattingInsert, 100000,
                                           "SELECT 'C0', i, 7, printf('#%06x', i), '', 100") +
                            generated_rows(kFormattingInsert, 100000,
                                           "SELECT 'C0', i, 1 + i % 2, '', '', 100")),
              "");
    const int stored =
        std::stoi(cli(path, "SELECT count(*) FROM formatting WHERE note_id='C0' AND fmt_tag<>7"));
    NoteDocument doc;
    ASSERT_EQ(sqltest::load(doc, path, true, sqltest::kNoDeadline), kLoadOk);
    const double start = qbtest::thread_cpu_seconds();
    NoteNode& note = *doc.GetNode(doc.GetIdxFromID("C0"), kAllFields, false);
    const std::string html = note.ToHtml(false);
    const double cpu_seconds = qbtest::thread_cpu_seconds() - start;

    // The unmatched colour begins went; the bold pairs stayed.
    EXPECT_GE(stored, 100000);
    EXPECT_EQ(note.rich_text.formatting.GetCount(), stored);
    EXPECT_EQ(note.rich_text.formatting.CountTag(kFmtColorBegin), 0);
    EXPECT_GT(html.size(), 100000u);
    EXPECT_LT(cpu_seconds, 120.0);
}

// 50,000 pictures stacked at one offset of a note: the repair keeps the
// first and drops every other one (each dropped from the file too) in time
// linear in them (CPU time, without a deadline, as above).
TEST(SqliteFetch, ManyPicturesAtOneOffsetAreRepairedInLinearTime) {
    TempDir dir;
    const std::string path = dir.File("pictures.qbdb");
    ASSERT_EQ(sqltest::build_fixture("v19_ops", path), "");
    ASSERT_EQ(cli(path, generated_rows(kImagesInsert, 50000, "SELECT 'C0', 1, 'p' || i, X'00', 1")),
              "");
    NoteDocument doc;
    ASSERT_EQ(sqltest::load(doc, path, true, sqltest::kNoDeadline), kLoadOk);
    const double start = qbtest::thread_cpu_seconds();
    NoteNode& note = *doc.GetNode(doc.GetIdxFromID("C0"), kAllFields, false);
    const double cpu_seconds = qbtest::thread_cpu_seconds() - start;
    EXPECT_EQ(note.rich_text.pictures.GetCount(), 1);
    EXPECT_LT(cpu_seconds, 120.0);
    ASSERT_EQ(sqltest::format_of(doc)->Save(path, sqltest::walk_all(doc)), kSaveOk);
    EXPECT_EQ(cli(path, "SELECT count(*) FROM images WHERE note_id='C0'"), "1");
}

// Many stacked pictures in a note with much formatting: every dropped
// picture moves the whole formatting, so the repair's work is their product.
// It stops at the operation's deadline; the read counts as cut off, so no
// commit follows it.
TEST(SqliteFetch, RepairOfPicturesTimesFormattingStopsAtTheDeadline) {
    TempDir dir;
    const std::string path = dir.File("product.qbdb");
    ASSERT_EQ(sqltest::build_fixture("v19_ops", path), "");
    ASSERT_EQ(
        cli(path, kLongText +
                      generated_rows(kFormattingInsert, 200000,
                                     "SELECT 'C0', i / 2, 1 + i % 2, '', '', 100") +
                      generated_rows(kImagesInsert, 50000, "SELECT 'C0', 1, 'p' || i, X'00', 1")),
        "");
    NoteDocument doc;
    // The load has all the time it takes; the fetch, a deadline of 10 s:
    // far more than reading the rows takes on a loaded machine (a read cut
    // among the rows would leave part of the pictures), far less than the
    // repair's product.
    ASSERT_EQ(sqltest::load(doc, path, true, sqltest::kNoDeadline), kLoadOk);
    FormatIO_Sqlite* format = sqltest::format_of(doc);
    format->WorkBound().SetFixedDeadlineMs(10000);
    const auto start = std::chrono::steady_clock::now();
    NoteNode& note = *doc.GetNode(doc.GetIdxFromID("C0"), kAllFields, false);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_TRUE(format->WorkBound().Tripped());
    // The repair was cut: at most the first picture stays.
    EXPECT_LE(note.rich_text.pictures.GetCount(), 1);
    EXPECT_EQ(format->Save(path, sqltest::walk_all(doc)), kSaveCommitFailed);
    EXPECT_EQ(cli(path, "SELECT count(*) FROM images WHERE note_id='C0'"), "50000");
}

}  // namespace
