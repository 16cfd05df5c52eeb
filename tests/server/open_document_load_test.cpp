// Loads in progress share the bound on the open documents' memory with the
// open documents: what they reserve as they go and what open documents hold
// never passes it. Room is made by closing idle documents, least recently
// used first, while the load is alone or the loads hold half the bound at
// most; else by the largest other load giving way; else the asking load
// gives way itself.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "document/note_document.h"
#include "server/open_document_table.h"

namespace {

class OpenDocumentLoadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        table_.SetClock([this] { return now_.load(); });
        table_.SetMemoryLimit(1000);
    }

    // Opens document |id| holding |bytes|; false when refused.
    bool Open(int32_t id, int64_t bytes) {
        DocumentLease lease(table_, id);
        if (!lease.TakeSlot(bytes)) {
            return false;
        }
        lease.Install(std::make_unique<NoteDocument>());
        return lease.Measure(bytes);
    }
    bool IsOpen(int32_t id) {
        DocumentLease lease(table_, id);
        return lease.doc() != nullptr;
    }
    // Waits until |lease|'s load is asked to give way.
    static void WaitUntilAskedToGiveWay(const DocumentLease& lease) {
        while (!lease.LoadGivesWay()) {
            std::this_thread::yield();
        }
    }

    OpenDocumentTable table_;
    std::atomic<int64_t> now_{0};
};

TEST_F(OpenDocumentLoadTest, LoadsShareTheBoundAndTheLargestGivesWay) {
    DocumentLease large(table_, 1);
    ASSERT_TRUE(large.TakeSlot(100));
    ASSERT_TRUE(large.GrowLoad(500));
    DocumentLease small(table_, 2);
    ASSERT_TRUE(small.TakeSlot(100));
    ASSERT_TRUE(small.GrowLoad(100));
    EXPECT_EQ(table_.OpenBytes(), 800);

    // The largest load does not fit beside another: it gives way itself,
    // counting nothing more, and the other goes on.
    EXPECT_FALSE(large.GrowLoad(300));
    EXPECT_EQ(table_.OpenBytes(), 800);
    EXPECT_FALSE(small.LoadGivesWay());

    // A smaller load that needs room asks the largest to give way and waits
    // until its room comes back.
    std::atomic<int> grown{-1};
    std::thread asker([&] { grown = small.GrowLoad(300) ? 1 : 0; });
    WaitUntilAskedToGiveWay(large);
    EXPECT_EQ(grown, -1) << "the room is not there before the large load ends";
    EXPECT_FALSE(large.GrowLoad(1)) << "a load that gives way gets nothing more";
    large.Close();  // the load stops and frees what it made
    asker.join();
    EXPECT_EQ(grown, 1);
    EXPECT_EQ(table_.OpenBytes(), 500);
    EXPECT_EQ(table_.OpenCount(), 1);

    // The load ends: its measured size replaces what it reserved.
    small.Install(std::make_unique<NoteDocument>());
    EXPECT_TRUE(small.Measure(450));
    EXPECT_EQ(table_.OpenBytes(), 450);
    EXPECT_FALSE(small.LoadGivesWay());
}

TEST_F(OpenDocumentLoadTest, ALoadAloneClosesIdleDocumentsThenStops) {
    now_ = 10;
    ASSERT_TRUE(Open(1, 300));
    now_ = 20;
    ASSERT_TRUE(Open(2, 300));
    now_ = 30;
    {
        DocumentLease in_use(table_, 3);
        ASSERT_TRUE(in_use.TakeSlot(100));
        in_use.Install(std::make_unique<NoteDocument>());

        DocumentLease load(table_, 4);
        ASSERT_TRUE(load.TakeSlot(100));  // 800 of 1000
        ASSERT_TRUE(load.GrowLoad(300));  // closes 1, the least recently used
        EXPECT_FALSE(IsOpen(1));
        EXPECT_TRUE(IsOpen(2));
        EXPECT_EQ(table_.OpenBytes(), 800);
        ASSERT_TRUE(load.GrowLoad(300));  // closes 2
        EXPECT_FALSE(IsOpen(2));
        EXPECT_EQ(table_.OpenBytes(), 800);
        // Nothing idle is left, and the document in use stays open.
        EXPECT_FALSE(load.GrowLoad(300));
        EXPECT_EQ(table_.OpenBytes(), 800);
        EXPECT_NE(in_use.doc(), nullptr);
    }
    EXPECT_EQ(table_.OpenBytes(), 100) << "the stopped load's reservation came back";
    EXPECT_EQ(table_.OpenCount(), 1);
    table_.CloseAll();
    EXPECT_EQ(table_.OpenBytes(), 0);
    EXPECT_EQ(table_.EntryCount(), 0);
}

TEST_F(OpenDocumentLoadTest, LoadsBesideOthersCloseIdleDocumentsUpToHalfTheBound) {
    now_ = 10;
    ASSERT_TRUE(Open(1, 300));
    now_ = 20;
    ASSERT_TRUE(Open(2, 300));
    now_ = 30;
    DocumentLease first(table_, 3);
    ASSERT_TRUE(first.TakeSlot(100));
    ASSERT_TRUE(first.GrowLoad(100));
    DocumentLease second(table_, 4);
    ASSERT_TRUE(second.TakeSlot(100));
    EXPECT_EQ(table_.OpenBytes(), 900);
    // The loads would hold 500 of 1000: the least recently used idle
    // document is closed for the room.
    ASSERT_TRUE(first.GrowLoad(200));
    EXPECT_FALSE(IsOpen(1));
    EXPECT_TRUE(IsOpen(2));
    EXPECT_EQ(table_.OpenBytes(), 800);
    // Past half the bound, loads beside others close nothing more: the
    // larger of the two gives way itself.
    EXPECT_FALSE(first.GrowLoad(201));
    EXPECT_TRUE(IsOpen(2));
    EXPECT_EQ(table_.OpenBytes(), 800);
    // A new load's first reservation makes room the same way: the largest
    // other load is asked to give way, then the asker waits for its room.
    std::atomic<bool> taken{false};
    std::thread newcomer([&] {
        DocumentLease third(table_, 5);
        taken = third.TakeSlot(300);
    });
    WaitUntilAskedToGiveWay(first);
    EXPECT_FALSE(second.LoadGivesWay());
    first.Close();
    newcomer.join();
    EXPECT_TRUE(taken);
    EXPECT_TRUE(IsOpen(2));
}

}  // namespace
