// The table of open documents: entries by id, idle close, the cap with its
// least recently used choice, documents in use never closed, and the
// document's lock keeping one request at a time per document while other
// documents go on. The cap's derivation from the file limit.

#include "server/open_document_table.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "document/note_document.h"
#include "server/document_sweeper.h"
#include "server/file_limit.h"
#include "tests/support/test_support.h"

namespace {

// A table on a clock the test sets.
class OpenDocumentTableTest : public ::testing::Test {
  protected:
    void SetUp() override {
        table_.SetClock([this] { return now_.load(); });
        table_.SetLimits(100, 1000);
    }

    // Opens document |id| as a load does, at the current time; the document
    // it installed.
    NoteDocument* Open(int32_t id) {
        DocumentLease lease(table_, id);
        EXPECT_EQ(lease.doc(), nullptr) << id << " is open already";
        lease.TakeSlot(0);
        lease.Install(std::make_unique<NoteDocument>());
        return lease.doc();
    }
    // No document open and no entry kept.
    void ExpectNothingLeft() {
        EXPECT_EQ(table_.OpenCount(), 0);
        EXPECT_EQ(table_.EntryCount(), 0);
    }
    // Uses document |id| as a request does: the open copy, or null.
    NoteDocument* Use(int32_t id) {
        DocumentLease lease(table_, id);
        return lease.doc();
    }

    OpenDocumentTable table_;
    std::atomic<int64_t> now_{0};
};

TEST_F(OpenDocumentTableTest, KeepsAnOpenCopyByIdAndForgetsWhatCloses) {
    NoteDocument* doc = Open(7);
    EXPECT_EQ(Use(7), doc) << "the same copy, found by its id";
    EXPECT_EQ(Use(8), nullptr);
    EXPECT_EQ(table_.OpenCount(), 1);
    EXPECT_EQ(table_.EntryCount(), 1) << "a lease that found nothing leaves nothing";

    {
        DocumentLease lease(table_, 7);  // a store route
        lease.Close();
        EXPECT_EQ(lease.doc(), nullptr);
    }
    ExpectNothingLeft();
    EXPECT_EQ(Use(7), nullptr) << "the next request loads afresh";

    // A load that fails gives its slot back, with or without a Close.
    for (bool close : {true, false}) {
        DocumentLease lease(table_, 9);
        lease.TakeSlot(0);
        EXPECT_EQ(table_.OpenCount(), 1);
        if (close) {
            lease.Close();
        }
    }
    ExpectNothingLeft();
}

TEST_F(OpenDocumentTableTest, ClosesDocumentsIdleForTheIdleTime) {
    Open(1);
    now_ = 500;
    Open(2);
    now_ = 999;
    EXPECT_EQ(table_.CloseIdle(), 0);
    now_ = 1000;
    EXPECT_EQ(table_.CloseIdle(), 1);
    EXPECT_EQ(Use(1), nullptr);
    ASSERT_NE(Use(2), nullptr);  // used now: idle from 1000 on

    now_ = 5000;
    {
        DocumentLease in_use(table_, 2);
        EXPECT_EQ(table_.CloseIdle(), 0) << "never under a request";
        EXPECT_NE(in_use.doc(), nullptr);
    }
    EXPECT_EQ(table_.CloseIdle(), 0) << "its use has just ended";
    now_ = 6000;
    EXPECT_EQ(table_.CloseIdle(), 1);
    ExpectNothingLeft();
}

TEST_F(OpenDocumentTableTest, TheCapClosesTheLeastRecentlyUsedIdleDocuments) {
    table_.SetLimits(2, 1000000);
    Open(1);
    now_ = 10;
    Open(2);
    now_ = 20;
    Use(1);
    now_ = 30;
    Open(3);  // 2 is the least recently used
    EXPECT_EQ(table_.OpenCount(), 2);
    EXPECT_NE(Use(1), nullptr);
    EXPECT_EQ(Use(2), nullptr);
    EXPECT_NE(Use(3), nullptr);

    // Every open document in use: one more opens beyond the cap.
    {
        DocumentLease first(table_, 1);
        DocumentLease third(table_, 3);
        Open(4);
        EXPECT_EQ(table_.OpenCount(), 3);
        EXPECT_NE(first.doc(), nullptr);
        EXPECT_NE(third.doc(), nullptr);
    }
    // The next load brings the table under the cap again, oldest first.
    now_ = 40;
    Use(3);
    now_ = 50;
    Open(5);
    EXPECT_EQ(table_.OpenCount(), 2);
    EXPECT_NE(Use(3), nullptr);
    EXPECT_NE(Use(5), nullptr);
    EXPECT_EQ(Use(1), nullptr);
    EXPECT_EQ(Use(4), nullptr);
    EXPECT_EQ(table_.EntryCount(), 2);
}

// Each way a document closes runs the close hook once, after the close is
// counted and with the table's lock let go (the hook reads the count, which
// takes it); a Close that finds nothing open runs nothing.
TEST_F(OpenDocumentTableTest, EveryCloseRunsTheCloseHookOnceWithTheTableFree) {
    std::vector<int> seen;  // documents open at each run of the hook
    table_.SetCloseHook([this, &seen] { seen.push_back(table_.OpenCount()); });
    table_.SetLimits(2, 1000);
    Open(1);
    now_ = 10;
    Open(2);
    now_ = 20;
    Open(3);  // the cap closes 1
    EXPECT_EQ(seen, std::vector<int>({1}));
    {
        DocumentLease lease(table_, 2);  // a store route
        lease.Close();
        lease.Close();
    }
    EXPECT_EQ(seen, std::vector<int>({1, 1}));
    {
        DocumentLease lease(table_, 2);
        lease.Close();
    }
    EXPECT_EQ(seen.size(), 2u) << "nothing was open";
    for (bool close : {true, false}) {  // a failed load gives its slot back
        DocumentLease lease(table_, 4);
        lease.TakeSlot(0);
        if (close) {
            lease.Close();
        }
    }
    EXPECT_EQ(seen, std::vector<int>({1, 1, 1, 1}));
    now_ = 5000;
    EXPECT_EQ(table_.CloseIdle(), 1);
    EXPECT_EQ(seen, std::vector<int>({1, 1, 1, 1, 0}));
    ExpectNothingLeft();
}

// A request waits for the one working on its document; requests on other
// documents, the idle sweep and the cap go on meanwhile.
TEST_F(OpenDocumentTableTest, OneRequestAtATimePerDocumentOthersGoOn) {
    table_.SetLimits(1, 0);
    NoteDocument* doc = Open(1);
    std::mutex mutex;  // guards step
    std::condition_variable changed;
    int step = 0;  // 1: the holder has the lease; 2: it may let go
    std::atomic<bool> released{false};

    std::thread holder([&] {
        DocumentLease lease(table_, 1);
        std::unique_lock<std::mutex> lock(mutex);
        step = 1;
        changed.notify_all();
        changed.wait(lock, [&] { return step == 2; });
        released = true;
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return step == 1; });
    }
    std::atomic<bool> waited_for_holder{false};
    std::atomic<pid_t> waiter_id{0};
    std::thread waiter([&] {
        waiter_id = qbtest::current_thread_id();
        DocumentLease lease(table_, 1);
        waited_for_holder = released.load();
        EXPECT_EQ(lease.doc(), doc) << "the same copy, not closed under the holder";
    });

    now_ = 100000;
    EXPECT_EQ(table_.CloseIdle(), 0);
    Open(2);  // the cap of one: document 1 is in use, so 2 opens beside it
    EXPECT_EQ(table_.OpenCount(), 2);
    // The waiter waits for the holder: it must not have got in and gone.
    while (waiter_id == 0) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(qbtest::wait_until_in_syscall(waiter_id, SYS_futex));
    {
        std::lock_guard<std::mutex> lock(mutex);
        step = 2;
    }
    changed.notify_all();
    holder.join();
    waiter.join();
    EXPECT_TRUE(waited_for_holder);
    table_.CloseAll();
    ExpectNothingLeft();
}

TEST_F(OpenDocumentTableTest, TheSweeperClosesIdleDocuments) {
    table_.SetLimits(10, 0);
    Open(1);
    now_ = 1;
    DocumentSweeper sweeper(table_, 5);
    ASSERT_TRUE(sweeper.Start());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (table_.OpenCount() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(table_.OpenCount(), 0);
    sweeper.Stop();
}

TEST(FileLimit, CapKeepsHalfTheFilesInReserve) {
    const struct {
        int64_t limit;
        int cap;
    } cases[] = {
        {-1, kDefaultMaxOpenDocuments},
        {0, 1},
        {64, 1},
        {100, 18},
        {256, 64},
        {1024, 256},
        {65536, kMaxOpenDocuments},
        {INT64_MAX, kMaxOpenDocuments},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(open_document_cap(c.limit), c.cap) << c.limit;
    }
}

TEST(FileLimit, RaisesTheSoftLimitToTheHardOne) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max < 128) {
        GTEST_SKIP() << "hard limit " << limit.rlim_max;
    }
    rlimit lowered = limit;
    lowered.rlim_cur = 100;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    EXPECT_EQ(raise_file_limit(), static_cast<int64_t>(limit.rlim_max));
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lowered), 0);
    EXPECT_EQ(lowered.rlim_cur, limit.rlim_max);
}

}  // namespace
