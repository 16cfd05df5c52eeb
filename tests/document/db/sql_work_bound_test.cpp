// The work bound of a stored document: the deadline of an operation, which
// interrupts SQLite work past it, and the page limit, which stops a file
// from growing past what a request may write.

#include "document/db/sql_work_bound.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "document/db/format_io_sqlite.h"
#include "foundation/handler_turn.h"
#include "tests/document/db/sqlite_format_test_support.h"

namespace {

using qbtest::TempDir;
using sqltest::cli;

constexpr const char* kEndless =
    "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c) SELECT max(i) FROM c";

TEST(SqlWorkBound, DeadlineInterruptsTheOperationAndOnlyIt) {
    TempDir dir;
    const std::string path = dir.File("bound.db");
    CppSQLite3DB db;
    CppSQLite3Exception err;
    ASSERT_TRUE(db.Open(path.c_str(), &err));
    SqlWorkBound bound;
    bound.Attach(db);
    bound.SetFixedDeadlineMs(200);

    const auto start = std::chrono::steady_clock::now();
    {
        SqlWorkBound::Operation outer(bound, 0);
        // A nested operation keeps the outer deadline; it does not renew it.
        SqlWorkBound::Operation inner(bound, 0);
        CppSQLite3Query q = db.ExecuteQuery(kEndless, &err);
        EXPECT_TRUE(q.Eof());
    }
    EXPECT_EQ(err.Code(), SQLITE_INTERRUPT) << err.Message();
    EXPECT_TRUE(bound.Expired());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));

    // The next operation starts with a fresh deadline, and the connection
    // works on.
    SqlWorkBound::Operation next(bound, 0);
    EXPECT_FALSE(bound.Expired());
    EXPECT_EQ(db.ExecuteScalar("SELECT 6*7"), 42);
}

// A handler that, at its first checkpoint, waits longer than the deadline
// for other handlers' turns, as behind a busy server's other users.
class TurnWaitingPastTheDeadline final : public HandlerTurn {
  public:
    static constexpr auto kWait = std::chrono::milliseconds(300);

    void Checkpoint() override {
        if (waited_us_ == 0) {
            const auto start = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(kWait);
            waited_us_ = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
        }
    }
    bool Release() override { return false; }
    void Retake() override {}
    int64_t WaitedUs() const override { return waited_us_; }

  private:
    int64_t waited_us_ = 0;
};

// The statement's own work is far within the deadline; the wait at its
// checkpoint is not its work and does not cut it off.
TEST(SqlWorkBound, DeadlineLeavesOutTheHandlersWaits) {
    TempDir dir;
    CppSQLite3DB db;
    CppSQLite3Exception err;
    ASSERT_TRUE(db.Open(dir.File("waits.db").c_str(), &err));
    SqlWorkBound bound;
    bound.Attach(db);
    bound.SetFixedDeadlineMs(100);
    TurnWaitingPastTheDeadline turn;
    HandlerTurn::SetCurrent(&turn);
    int rows = 0;
    {
        SqlWorkBound::Operation op(bound, 0);
        rows = db.ExecuteScalar(
            "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<20000) "
            "SELECT max(i) FROM c",
            &err);
        EXPECT_FALSE(bound.PastDeadline());
    }
    HandlerTurn::SetCurrent(nullptr);
    EXPECT_GE(turn.WaitedUs(), 100000);  // the wait did outlast the deadline
    EXPECT_EQ(err.Code(), 0) << err.Message();
    EXPECT_EQ(rows, 20000);
    EXPECT_FALSE(bound.Expired());
}

TEST(SqlWorkBound, DeadlineGrowsWithTheData) {
    EXPECT_EQ(SqlWorkBound::DeadlineMs(0), SqlWorkBound::kBaseMs);
    EXPECT_EQ(SqlWorkBound::DeadlineMs(-5), SqlWorkBound::kBaseMs);
    EXPECT_EQ(SqlWorkBound::DeadlineMs(int64_t{100} << 20),
              SqlWorkBound::kBaseMs + 100 * SqlWorkBound::kMsPerMiB);
    EXPECT_GT(SqlWorkBound::DeadlineMs(INT64_MAX), 0);
}

TEST(SqlWorkBound, PageLimitLeavesRoomForTheFileAndOneRequest) {
    const int64_t allowance = int64_t{1} << 30;
    const int64_t limit = document_page_limit(1000, 4096, allowance);
    EXPECT_EQ(limit, 2000 + SqlWorkBound::kWriteAmplification * allowance / 4096 + 1 +
                         SqlWorkBound::kSlackPages);
    EXPECT_GT(document_page_limit(INT64_MAX, 4096, INT64_MAX), 0);
    EXPECT_EQ(document_page_limit(0, 0, 0), 1 + SqlWorkBound::kSlackPages);
}

// An index on a costly expression makes each write expensive (a stored file
// that holds one is refused at load; the deadline is the layer below that):
// the write ends at the deadline and fails as on a damaged file.
TEST(SqlWorkBound, CostlyIndexCannotHoldAWriteForever) {
    sqltest::register_format();
    TempDir dir;
    const std::string path = dir.File("costly.qbdb");
    ASSERT_EQ(sqltest::build_fixture("v19_ops", path), "");
    NoteDocument doc;
    ASSERT_EQ(sqltest::load(doc, path), kLoadOk);
    FormatIO_Sqlite* format = sqltest::format_of(doc);
    // Made after the load: every formatting write evaluates it.
    CppSQLite3Exception err;
    ASSERT_EQ(format->Database().Execute(
                  "CREATE INDEX costly ON formatting (length(printf('%.*c', 2000000, 'x')))", &err),
              0)
        << err.Message();
    format->WorkBound().SetFixedDeadlineMs(300);

    NoteNode& note = doc.notes[doc.GetIdxFromID("C0")];
    for (int i = 0; i < 2000; ++i) {
        FmtInfo tag;
        tag.kind = i % 2 == 0 ? kFmtBoldBegin : kFmtBoldEnd;
        tag.offset = i / 2;
        note.rich_text.formatting.Add(tag);
    }
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    EXPECT_FALSE(format->UpdateNode(note, kFieldFormatting, false, &error));
    EXPECT_NE(error.find("interrupt"), std::string::npos) << error;
    EXPECT_TRUE(format->WorkBound().Expired());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST(SqlWorkBound, PageLimitStopsGrowthBeyondTheAllowanceAndFollowsCommits) {
    sqltest::register_format();
    constexpr int64_t kAllowance = 16 << 10;
    TempDir dir;
    const std::string path = dir.File("grow.qbdb");
    ASSERT_EQ(sqltest::build_fixture("v19_ops", path), "");
    int64_t pages = 0;
    int64_t page_size = 0;
    {
        NoteDocument doc;
        doc.load_limits.write_allowance = kAllowance;
        ASSERT_EQ(sqltest::load(doc, path), kLoadOk);
        FormatIO_Sqlite* format = sqltest::format_of(doc);
        const int64_t limit = format->Database().ExecuteScalar("PRAGMA max_page_count");
        pages = format->Database().ExecuteScalar("PRAGMA page_count");
        page_size = format->Database().ExecuteScalar("PRAGMA page_size");
        EXPECT_EQ(limit, document_page_limit(pages, page_size, kAllowance));

        // More than the limit leaves room for: refused with SQLITE_FULL, and
        // the transaction it was part of is not committed.
        NoteNode& note = *doc.GetNode(doc.GetIdxFromID("C0"), kFieldText, false);
        const std::string text(static_cast<size_t>((limit - pages + 16) * page_size), 'b');
        note.SetText(text.c_str(), nullptr, nullptr, true);
        std::string error;
        EXPECT_FALSE(format->UpdateNode(note, kFieldText, false, &error));
        EXPECT_NE(error.find("full"), std::string::npos) << error;
        EXPECT_EQ(format->Save(path, sqltest::walk_all(doc)), kSaveCommitFailed);
    }
    EXPECT_EQ(cli(path, "SELECT note_text FROM notes WHERE note_id='C0'"), "zero");

    // What fits is written; after the commit the limit starts from the new
    // size.
    NoteDocument doc;
    doc.load_limits.write_allowance = kAllowance;
    ASSERT_EQ(sqltest::load(doc, path), kLoadOk);
    FormatIO_Sqlite* format = sqltest::format_of(doc);
    NoteNode& note = *doc.GetNode(doc.GetIdxFromID("C0"), kFieldText, false);
    const std::string text(static_cast<size_t>(pages * page_size), 'f');
    note.SetText(text.c_str(), nullptr, nullptr, true);
    std::string error;
    ASSERT_TRUE(format->UpdateNode(note, kFieldText, false, &error)) << error;
    ASSERT_EQ(format->Save(path, sqltest::walk_all(doc)), kSaveOk);
    const int64_t grown = format->Database().ExecuteScalar("PRAGMA page_count");
    EXPECT_GT(grown, pages);
    EXPECT_EQ(format->Database().ExecuteScalar("PRAGMA max_page_count"),
              document_page_limit(grown, page_size, kAllowance));
}

// A legitimate large document under the default allowance: a large
// attachment is written and read back whole.
TEST(SqlWorkBound, LargeAttachmentOfALegitimateDocumentIsWritten) {
    sqltest::register_format();
    TempDir dir;
    const std::string path = dir.File("large.qbdb");
    ASSERT_EQ(sqltest::build_fixture("v19_ops", path), "");
    NoteDocument doc;
    ASSERT_EQ(sqltest::load(doc, path), kLoadOk);
    FormatIO_Sqlite* format = sqltest::format_of(doc);
    NoteNode& note = doc.notes[doc.GetIdxFromID("C0")];
    AttachmentInfo big;
    big.title = "large.bin";
    big.data.assign(size_t{48} << 20, 'L');
    big.size = static_cast<int>(big.data.size());
    note.attachments = {big};
    std::string error;
    ASSERT_TRUE(format->UpdateNode(note, kFieldAttachments, false, &error)) << error;
    ASSERT_EQ(format->Save(path, sqltest::walk_all(doc)), kSaveOk);
    EXPECT_EQ(cli(path, "SELECT att_size, length(att_data) FROM attachments WHERE note_id='C0'"),
              "50331648|50331648");
}

}  // namespace
