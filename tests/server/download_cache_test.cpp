// The temporary files of downloads: one copy and one coding per document
// version however many downloads send from them, freed with the last reply,
// new ones for a new version, each in room of a budget of files that goes
// with it (no room: uncoded, or a copy that wants room). A coding is made
// once while the downloads that come meanwhile wait for it.

#include "server/download_cache.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "document/db/cpp_sqlite3_db.h"
#include "net/gzip_coder.h"
#include "net/request_park.h"
#include "server/route_support.h"
#include "tests/support/test_support.h"

namespace {

using qbtest::TempDir;

std::string read_all(ReplyBodySource& source) {
    std::string out(static_cast<size_t>(source.Size()), '\0');
    int64_t done = 0;
    while (done < source.Size()) {
        const int64_t n = source.Read(done, out.data() + done, 100000);
        if (n <= 0) {
            return "<read failed>";
        }
        done += n;
    }
    return out;
}

// What a download sends, decoded.
std::string sent(const DownloadBody& body) {
    std::string bytes = read_all(*body.source);
    if (!body.gzip) {
        return bytes;
    }
    std::string plain;
    GzipCoder coder;
    return coder.Decompress(bytes, plain, GzipCoder::kGzip) ? plain : "<not gzip>";
}

// A database document of |rows| rows of compressible text.
void add_rows(const std::string& path, int rows) {
    CppSQLite3DB db;
    ASSERT_TRUE(db.Open(path.c_str()));
    ASSERT_GE(db.Execute("CREATE TABLE IF NOT EXISTS t(v TEXT)"), 0);
    const std::string sql =
        "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE "
        "n < " +
        std::to_string(rows) +
        ") INSERT INTO t SELECT printf('note %d ', n) || "
        "substr(hex(zeroblob(400)), 1, 700) || hex(randomblob(50)) FROM c";
    ASSERT_EQ(db.Execute(sql.c_str()), rows);
}

class DownloadCacheTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directory(Temp());
        add_rows(Db(), 2000);
    }
    std::string Db() const { return dir_.File("0123456789abcdef.qbdb"); }
    std::string Temp() const { return dir_.File("temp"); }
    // Room is taken by take_ (none kept without one); a copy first takes
    // what room_ holds.
    DownloadPlan Plan(DownloadCache& cache, const std::string& path, bool gzip, int32_t id = 1) {
        const bool database = path.size() > 5 && path.compare(path.size() - 5, 5, ".qbdb") == 0;
        return cache.Prepare(id, path, database, gzip, Temp(), take_, room_);
    }
    DownloadBody Get(DownloadCache& cache, const std::string& path, bool gzip, int32_t id = 1) {
        DownloadBody body;
        EXPECT_EQ(cache.Finish(Plan(cache, path, gzip, id), nullptr, take_, body),
                  DownloadStep::kDone);
        return body;
    }
    // Files take their room in budget, at once or not at all, on principal.
    void TakeIn(BodyBudget& budget, const std::string& principal) {
        take_ = [&budget, principal](BodyReservation& room, int64_t bytes) {
            if (room.Held() == 0) {
                room = BodyReservation(principal);
            }
            return room.Grow(budget, bytes);
        };
    }
    bool TempIsEmpty() const { return std::filesystem::is_empty(Temp()); }

    TempDir dir_;
    TakeFileRoom take_;
    BodyReservation room_;
};

TEST_F(DownloadCacheTest, DownloadsOfOneVersionShareOneCopyAndOneCoding) {
    DownloadCache cache;
    const std::string stored = qbtest::read_file(Db());
    const int64_t size = static_cast<int64_t>(stored.size());
    {
        DownloadBody plain1 = Get(cache, Db(), false);
        ASSERT_NE(plain1.source, nullptr);
        EXPECT_FALSE(plain1.gzip);
        EXPECT_EQ(plain1.document_size, size);
        EXPECT_EQ(cache.HeldBytes(), size);
        DownloadBody plain2 = Get(cache, Db(), false);
        EXPECT_EQ(cache.HeldBytes(), size);  // the same copy

        DownloadBody coded1 = Get(cache, Db(), true);
        ASSERT_NE(coded1.source, nullptr);
        EXPECT_TRUE(coded1.gzip);
        const int64_t coded_size = coded1.source->Size();
        EXPECT_LT(coded_size, size / 2);
        EXPECT_EQ(cache.HeldBytes(), size + coded_size);
        DownloadBody coded2 = Get(cache, Db(), true);
        EXPECT_EQ(cache.HeldBytes(), size + coded_size);  // the same coding

        for (const DownloadBody* body : {&plain1, &plain2, &coded1, &coded2}) {
            EXPECT_EQ(sent(*body), stored);
        }
        // Files without names: nothing is left behind by a crash.
        EXPECT_TRUE(TempIsEmpty());

        // The copy goes with its last reply; the coding stays with its own.
        plain1.source.reset();
        plain2.source.reset();
        EXPECT_EQ(cache.HeldBytes(), coded_size);
        DownloadBody coded3 = Get(cache, Db(), true);
        EXPECT_EQ(cache.HeldBytes(), coded_size);
        EXPECT_EQ(sent(coded3), stored);
    }
    EXPECT_EQ(cache.HeldBytes(), 0);
}

TEST_F(DownloadCacheTest, AChangedOrForgottenVersionGetsNewFiles) {
    DownloadCache cache;
    const std::string first = qbtest::read_file(Db());
    DownloadBody old_reply = Get(cache, Db(), true);
    ASSERT_NE(old_reply.source, nullptr);
    const int64_t old_bytes = cache.HeldBytes();

    add_rows(Db(), 500);  // the file grows: another version
    const std::string second = qbtest::read_file(Db());
    ASSERT_NE(first, second);
    DownloadBody new_reply = Get(cache, Db(), true);
    ASSERT_NE(new_reply.source, nullptr);
    EXPECT_GT(cache.HeldBytes(), old_bytes);
    EXPECT_EQ(sent(old_reply), first);  // a reply under way keeps its version
    EXPECT_EQ(sent(new_reply), second);

    // Forgotten (the document was loaded, replaced or deleted): even an
    // unchanged file is copied anew.
    const int64_t before = cache.HeldBytes();
    cache.Forget(1);
    DownloadBody after_forget = Get(cache, Db(), true);
    EXPECT_GT(cache.HeldBytes(), before);
    EXPECT_EQ(sent(after_forget), second);

    // Other documents keep their own entries.
    const std::string other = dir_.File("fedcba9876543210.qbd");
    qbtest::write_file(other, std::string(100000, 'h'));
    DownloadBody html1 = Get(cache, other, true, 2);
    const int64_t with_html = cache.HeldBytes();
    DownloadBody html2 = Get(cache, other, true, 2);
    EXPECT_EQ(cache.HeldBytes(), with_html);
    EXPECT_TRUE(html2.gzip);
    EXPECT_EQ(sent(html2), std::string(100000, 'h'));
}

// Room in the budget of files goes with each file until its last reply
// ends: a coding without room is not made, a copy without room is wanted
// (the caller waits for it and prepares again), and room waited for beyond
// the copy's size goes back.
TEST_F(DownloadCacheTest, FilesHoldTheirRoomUntilTheLastReplyEnds) {
    const std::string stored = qbtest::read_file(Db());
    const int64_t size = static_cast<int64_t>(stored.size());
    BodyBudget budget(size + size / 2);
    TakeIn(budget, "owner");
    DownloadCache cache;
    const std::string other = dir_.File("fedcba9876543210.qbdb");
    add_rows(other, 2000);
    const int64_t other_size = static_cast<int64_t>(qbtest::read_file(other).size());

    // The copy fits, a coding beside it would not: the copy goes uncoded.
    DownloadBody first = Get(cache, Db(), true);
    ASSERT_NE(first.source, nullptr);
    EXPECT_FALSE(first.gzip);
    EXPECT_EQ(sent(first), stored);
    EXPECT_EQ(budget.Used(), size);
    // Another principal's download of the same version shares the copy and
    // takes no room.
    TakeIn(budget, "other");
    DownloadBody shared = Get(cache, Db(), false);
    ASSERT_NE(shared.source, nullptr);
    EXPECT_EQ(budget.Used(), size);
    // A copy of another document does not fit beside it: it wants its room.
    DownloadPlan refused = Plan(cache, other, false, 2);
    EXPECT_EQ(refused.status, kStatusUnavailable);
    EXPECT_EQ(refused.wants_room, other_size);
    EXPECT_EQ(refused.file, nullptr);
    EXPECT_EQ(room_.Held(), 0);
    EXPECT_EQ(budget.Used(), size);
    EXPECT_EQ(cache.HeldBytes(), size);

    // The room goes back with the last reply, not the first.
    first.source.reset();
    EXPECT_EQ(budget.Used(), size);
    shared.source.reset();
    EXPECT_EQ(budget.Used(), 0);
    // Room waited for (more than the copy: the document shrank meanwhile)
    // is taken by the copy, and what is left of it goes back.
    room_ = BodyReservation("other");
    ASSERT_TRUE(room_.Grow(budget, other_size + 4096));
    DownloadBody copied = Get(cache, other, true, 2);
    ASSERT_NE(copied.source, nullptr);
    EXPECT_FALSE(copied.gzip);
    EXPECT_EQ(room_.Held(), 0);
    EXPECT_EQ(budget.Used(), other_size);
    copied.source.reset();
    EXPECT_EQ(budget.Used(), 0);
    EXPECT_EQ(cache.HeldBytes(), 0);

    // With room, the coding takes its own beside the copy, as large as it
    // came out.
    budget.SetLimit(4 * size);
    DownloadBody coded = Get(cache, Db(), true);
    ASSERT_NE(coded.source, nullptr);
    EXPECT_TRUE(coded.gzip);
    EXPECT_EQ(sent(coded), stored);
    EXPECT_EQ(budget.Used(), coded.source->Size());  // the copy went with its reply
    coded.source.reset();
    EXPECT_EQ(budget.Used(), 0);

    // No stored file: 500.
    DownloadBody missing = Get(cache, dir_.File("aaaaaaaaaaaaaaaa.qbdb"), false, 3);
    EXPECT_EQ(missing.source, nullptr);
    EXPECT_EQ(missing.status, kStatusServerError);
}

// A coding is made by the first download that wants it, after its lease;
// one that comes meanwhile parks (or, without a park, waits in place) and,
// prepared again after the coding's end, sends the same coding.
TEST_F(DownloadCacheTest, DownloadsThatComeDuringACodingWaitForItAndShareIt) {
    DownloadCache cache;
    std::mutex mutex;  // guards codings and go
    std::condition_variable changed;
    int codings = 0;
    bool go = false;
    cache.SetCodingHook([&](int32_t id) {
        EXPECT_EQ(id, 1);
        std::unique_lock<std::mutex> lock(mutex);
        ++codings;
        changed.notify_all();
        changed.wait(lock, [&go] { return go; });
    });
    const std::string stored = qbtest::read_file(Db());

    DownloadPlan first = Plan(cache, Db(), true);
    ASSERT_TRUE(first.codes);
    DownloadBody first_body;
    std::thread coder([&] {
        EXPECT_EQ(cache.Finish(std::move(first), nullptr, take_, first_body), DownloadStep::kDone);
    });
    const auto release = [&] {
        {
            std::lock_guard<std::mutex> lock(mutex);
            go = true;
        }
        changed.notify_all();
    };
    bool started = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        started = changed.wait_for(lock, std::chrono::seconds(60), [&] { return codings == 1; });
    }
    if (!started) {
        release();
        coder.join();
        FAIL() << "the coding never started";
    }

    // Parked: resumed when the coding ends.
    std::vector<int> resumed;
    RequestPark park([&resumed](const ParkTicket&) { resumed.push_back(1); });
    DownloadPlan second = Plan(cache, Db(), true);
    EXPECT_FALSE(second.codes);
    DownloadBody unused;
    EXPECT_EQ(cache.Finish(std::move(second), &park, take_, unused), DownloadStep::kParked);
    EXPECT_EQ(unused.source, nullptr);
    EXPECT_FALSE(park.LetGo()) << "the coding is still under way";
    // In place: back once the coding ended.
    DownloadPlan third_plan = Plan(cache, Db(), true);
    EXPECT_FALSE(third_plan.codes);
    DownloadStep third_step = DownloadStep::kDone;
    std::atomic<pid_t> third_id{0};
    std::atomic<bool> third_back{false};
    std::thread third([&] {
        third_id = qbtest::current_thread_id();
        DownloadBody body;
        third_step = cache.Finish(std::move(third_plan), nullptr, take_, body);
        third_back = true;
    });
    // It waits for the coding before the coding may end: asleep in its wait,
    // not yet back (a Finish that came back at once would be caught here,
    // not hidden by a coding that ended first).
    while (third_id == 0) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(qbtest::wait_until_in_syscall(third_id, SYS_futex));
    EXPECT_FALSE(third_back) << "back before the coding ended";

    release();
    coder.join();
    third.join();
    EXPECT_EQ(third_step, DownloadStep::kAgain);
    EXPECT_EQ(resumed, std::vector<int>{1});
    ASSERT_NE(first_body.source, nullptr);
    EXPECT_TRUE(first_body.gzip);
    const int64_t held = cache.HeldBytes();

    // Prepared again, both send the coding made.
    DownloadBody again1 = Get(cache, Db(), true);
    DownloadBody again2 = Get(cache, Db(), true);
    EXPECT_EQ(codings, 1);
    EXPECT_EQ(cache.HeldBytes(), held);
    for (const DownloadBody* body : {&first_body, &again1, &again2}) {
        EXPECT_TRUE(body->gzip);
        EXPECT_EQ(sent(*body), stored);
    }
}

}  // namespace
