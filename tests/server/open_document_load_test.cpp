// Loads in progress share the bound on the open documents' memory with the
// open documents: what they reserve as they go and what open documents hold
// never passes it. A load that finds no room closes idle documents, those
// of the principal most beyond its share first, least recently used first
// (one beyond its share closes only its own); else it waits for
// the loads in progress, served before loads that ask after it, a principal
// (user or address) at a time: while it waits, the principal whose loads
// hold the most beyond an even share of the bound among those with loads
// gives way with its largest load and starts no other. When
// every load waits, the principal holding the most gives way with its
// largest.

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "document/note_document.h"
#include "net/request_park.h"
#include "server/open_document_table.h"
#include "tests/support/test_support.h"

namespace {

// A request's side as the server gives it to a lease: its principal.
struct Principal {
    explicit Principal(const std::string& name) : park([](const ParkTicket&) {}, name) {}
    RequestPark park;
};

// A call made on a thread of its own, whose result (-1 while it runs) the
// test reads, and whose thread the test can find asleep.
class Call {
  public:
    template <typename F>
    explicit Call(F call)
        : thread_([this, call] {
              tid_ = qbtest::current_thread_id();
              result_ = call() ? 1 : 0;
          }) {}
    ~Call() { Join(); }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // Sleeps in the kernel: the call waits (for room, or for its turn).
    bool Waits() {
        while (tid_ == 0) {
            std::this_thread::yield();
        }
        return qbtest::wait_until_in_syscall(tid_, SYS_futex) && result_ == -1;
    }
    int Join() {
        if (thread_.joinable()) {
            thread_.join();
        }
        return result_;
    }
    int result() const { return result_; }

  private:
    std::atomic<pid_t> tid_{0};
    std::atomic<int> result_{-1};
    std::thread thread_;
};

class OpenDocumentLoadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        table_.SetClock([this] { return now_.load(); });
        table_.SetMemoryLimit(1000);
    }

    // Opens document |id| holding |bytes|, for |park|'s principal if any;
    // false when refused.
    bool Open(int32_t id, int64_t bytes, RequestPark* park = nullptr) {
        DocumentLease lease(table_, id, park);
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

    OpenDocumentTable table_;
    std::atomic<int64_t> now_{0};
};

// A load that finds no room waits while another runs, which may end or free
// room; once every load waits, the largest gives way (it stops at its next
// checkpoint and frees what it made) and the other gets its room.
TEST_F(OpenDocumentLoadTest, LoadsWaitForEachOtherAndTheLargestGivesWayOnceAllWait) {
    DocumentLease large(table_, 1);
    ASSERT_TRUE(large.TakeSlot(100));
    ASSERT_TRUE(large.GrowLoad(500));
    DocumentLease small(table_, 2);
    ASSERT_TRUE(small.TakeSlot(100));
    ASSERT_TRUE(small.GrowLoad(100));
    EXPECT_EQ(table_.OpenBytes(), 800);

    Call large_grows([&] { return large.GrowLoad(300); });
    ASSERT_TRUE(large_grows.Waits()) << "the small load runs: the large one waits for it";
    EXPECT_FALSE(large.LoadGivesWay());
    EXPECT_EQ(table_.OpenBytes(), 800);

    Call small_grows([&] { return small.GrowLoad(300); });
    EXPECT_EQ(large_grows.Join(), 0) << "every load waits: the largest gives way";
    EXPECT_TRUE(large.LoadGivesWay());
    EXPECT_FALSE(large.GrowLoad(1)) << "a load that gives way gets nothing more";
    ASSERT_TRUE(small_grows.Waits()) << "its room comes back once the large load stops";
    large.Close();
    EXPECT_EQ(small_grows.Join(), 1);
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
    ASSERT_TRUE(Open(3, 100));
    {
        DocumentLease in_use(table_, 3);  // a request on it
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

// However much the loads in progress hold, a load closes idle documents for
// its room before it waits or anything gives way; documents in use stay.
TEST_F(OpenDocumentLoadTest, LoadsBesideOthersCloseAnyIdleDocument) {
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
    ASSERT_TRUE(first.GrowLoad(200));  // closes 1, the least recently used
    EXPECT_FALSE(IsOpen(1));
    EXPECT_TRUE(IsOpen(2));
    // Past half the bound with a load beside it: still closes 2.
    ASSERT_TRUE(first.GrowLoad(201));
    EXPECT_FALSE(IsOpen(2));
    EXPECT_EQ(table_.OpenBytes(), 701);
    EXPECT_FALSE(first.LoadGivesWay());
    EXPECT_FALSE(second.LoadGivesWay());

    // A new load's first reservation that does not fit waits for the loads
    // in progress: one ends and it gets its room, nobody gave way.
    Call newcomer([&] {
        DocumentLease third(table_, 5);
        return third.TakeSlot(300);
    });
    ASSERT_TRUE(newcomer.Waits());
    EXPECT_FALSE(first.LoadGivesWay());
    first.Close();
    EXPECT_EQ(newcomer.Join(), 1);
    EXPECT_FALSE(second.LoadGivesWay());
}

// A principal keeps loads going that fill the bound with what they hold and
// what they left open: another principal's document, larger than each of
// those loads, still opens. Idle documents make room first; then it waits
// for the loads in progress and is served before their later asks.
TEST_F(OpenDocumentLoadTest, AnotherPrincipalsLoadOpensWhileOneFillsTheBound) {
    Principal attacker("user 1");
    Principal victim("user 2");
    now_ = 10;
    ASSERT_TRUE(Open(8, 100));
    DocumentLease in_use(table_, 8);
    ASSERT_TRUE(Open(9, 150));  // left open by an earlier load, idle
    now_ = 20;
    DocumentLease first(table_, 1, &attacker.park);
    ASSERT_TRUE(first.TakeSlot(200));
    DocumentLease second(table_, 2, &attacker.park);
    ASSERT_TRUE(second.TakeSlot(200));
    DocumentLease own(table_, 3, &victim.park);
    ASSERT_TRUE(own.TakeSlot(100));
    ASSERT_TRUE(own.GrowLoad(100));
    EXPECT_EQ(table_.OpenBytes(), 850);
    // As large as each of the attacker's loads: the idle document closes.
    ASSERT_TRUE(own.GrowLoad(200));
    EXPECT_FALSE(IsOpen(9));
    EXPECT_EQ(table_.OpenBytes(), 900);
    ASSERT_TRUE(first.GrowLoad(50));

    // No room and nothing idle: it waits for the attacker's loads.
    Call own_grows([&] { return own.GrowLoad(100); });
    ASSERT_TRUE(own_grows.Waits());
    // An attacker's load that asks later waits behind it.
    Call first_grows([&] { return first.GrowLoad(200); });
    ASSERT_TRUE(first_grows.Waits());
    EXPECT_EQ(table_.OpenBytes(), 950);
    EXPECT_FALSE(first.LoadGivesWay());
    EXPECT_FALSE(second.LoadGivesWay());
    EXPECT_FALSE(own.LoadGivesWay());
    second.Close();  // one of the attacker's loads ends
    EXPECT_EQ(own_grows.Join(), 1) << "served first";
    ASSERT_TRUE(first_grows.Waits()) << "the room left is not enough for it";
    own.Install(std::make_unique<NoteDocument>());
    ASSERT_TRUE(own.Measure(500));
    own.Close();
    EXPECT_EQ(first_grows.Join(), 1);
    EXPECT_EQ(table_.OpenBytes(), 550);
    EXPECT_NE(in_use.doc(), nullptr) << "a document in use is never closed for a load";
}

// A principal beyond its share of the bound (an even share among those
// holding room) makes room by closing its own idle documents, least
// recently used first, and then its load gives way: it never closes the
// idle document of a principal within its share, however long unused.
TEST_F(OpenDocumentLoadTest, APrincipalWithinItsShareKeepsItsIdleDocumentBesideAnothersLoads) {
    Principal loader("user 1");
    Principal reader("user 2");
    now_ = 10;
    ASSERT_TRUE(Open(1, 200, &reader.park));
    now_ = 20;
    ASSERT_TRUE(Open(2, 300, &loader.park));
    now_ = 30;
    ASSERT_TRUE(Open(3, 300, &loader.park));
    now_ = 40;
    {
        DocumentLease load(table_, 4, &loader.park);
        ASSERT_TRUE(load.TakeSlot(100));
        ASSERT_TRUE(load.GrowLoad(300));  // closes 2, the loader's oldest
        EXPECT_FALSE(IsOpen(2));
        EXPECT_TRUE(IsOpen(3));
        ASSERT_TRUE(load.GrowLoad(400));  // closes 3
        EXPECT_FALSE(IsOpen(3));
        EXPECT_EQ(table_.OpenBytes(), 1000);
        // Nothing of the loader's is idle: its load gives way.
        EXPECT_FALSE(load.GrowLoad(100));
        EXPECT_TRUE(IsOpen(1)) << "the reader's document, least recently used, stays open";
    }
    // Its own load closes it when it needs the room.
    ASSERT_TRUE(Open(5, 900, &reader.park));
    EXPECT_FALSE(IsOpen(1));
    table_.CloseAll();
}

// While another principal's load waits for room, a principal's loads hold
// their share at most (half, between two; the largest gives way), and the
// principal starts
// no other load until the waiting one is served.
TEST_F(OpenDocumentLoadTest, AWaitingLoadIsServedBeforeAnotherPrincipalStartsOne) {
    Principal busy("user 1");
    Principal waiting("peer 192.0.2.7");
    DocumentLease large(table_, 1, &busy.park);
    ASSERT_TRUE(large.TakeSlot(100));
    ASSERT_TRUE(large.GrowLoad(500));
    DocumentLease other(table_, 2, &waiting.park);
    ASSERT_TRUE(other.TakeSlot(100));

    Call other_grows([&] { return other.GrowLoad(400); });
    ASSERT_TRUE(other_grows.Waits());
    EXPECT_TRUE(large.LoadGivesWay()) << "its principal holds beyond its half";
    EXPECT_FALSE(large.GrowLoad(1));

    // The busy principal's next load waits for the waiting one's turn.
    std::atomic<bool> started{false};
    Call next([&] {
        DocumentLease lease(table_, 3, &busy.park);
        started = true;
        return lease.TakeSlot(50);
    });
    EXPECT_TRUE(next.Waits());
    EXPECT_TRUE(started);
    EXPECT_EQ(table_.OpenCount(), 2) << "no slot taken before the waiting load is served";
    EXPECT_EQ(other_grows.result(), -1);
    large.Close();
    EXPECT_EQ(other_grows.Join(), 1);
    EXPECT_EQ(next.Join(), 1);
    EXPECT_EQ(table_.OpenBytes(), 500) << "its slot was given back when its lease ended";
}

// Among three principals with loads each has a third of the bound: the one
// beyond it gives way while another waits, though it holds under half; one
// within it never does.
TEST_F(OpenDocumentLoadTest, ThePrincipalBeyondItsShareAmongThoseWithLoadsGivesWay) {
    Principal large_user("user 1");
    Principal within("user 2");
    Principal waiting("peer 192.0.2.7");
    DocumentLease large(table_, 1, &large_user.park);
    ASSERT_TRUE(large.TakeSlot(100));
    ASSERT_TRUE(large.GrowLoad(350));  // 450: under half, beyond a third
    DocumentLease steady(table_, 2, &within.park);
    ASSERT_TRUE(steady.TakeSlot(100));
    ASSERT_TRUE(steady.GrowLoad(200));  // 300: within a third
    DocumentLease other(table_, 3, &waiting.park);
    ASSERT_TRUE(other.TakeSlot(100));

    Call other_grows([&] { return other.GrowLoad(300); });
    ASSERT_TRUE(other_grows.Waits());
    EXPECT_TRUE(large.LoadGivesWay());
    EXPECT_FALSE(steady.LoadGivesWay());
    EXPECT_FALSE(large.GrowLoad(1));
    large.Close();
    EXPECT_EQ(other_grows.Join(), 1);
    EXPECT_EQ(table_.OpenBytes(), 700);
    EXPECT_FALSE(steady.LoadGivesWay());
}

}  // namespace
