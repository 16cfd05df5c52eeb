// The table of open documents with requests that park: a busy document's
// lock goes to parked requests in arrival order, a newcomer never overtakes
// one, a granted request takes the document on its next run, and a request
// that ends (its connection gone, the server stopping) while it waits or
// before it claims its grant passes the document on. The bound on the open
// documents' memory: least recently used idle documents close first, and a
// document that still does not fit is refused.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "document/note_document.h"
#include "net/request_park.h"
#include "server/open_document_table.h"

namespace {

// A request as the server runs it: its park, whose resumes the test records.
struct Request {
    Request(int request_id, std::vector<int>& resumed, const std::string& principal = "")
        : id(request_id),
          park(
              [this, &resumed](const ParkTicket& ticket) {
                  resumed.push_back(id);
                  ready_at_once = ticket.ReadyAtOnce();
              },
              principal) {}

    // One run of the handler: a lease on |doc|; true when it got the
    // document (and then lets it go again, as a handler's end does).
    bool Run(OpenDocumentTable& table, int32_t doc) {
        DocumentLease lease(table, doc, &park);
        if (lease.parked()) {
            EXPECT_TRUE(park.Parking());
            EXPECT_FALSE(park.LetGo()) << "nothing granted it yet";
            return false;
        }
        return true;
    }

    int id;
    bool ready_at_once = false;  // said by its last grant
    RequestPark park;
};

class OpenDocumentParkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        table_.SetClock([this] { return now_; });
    }

    // Opens document |id| with |bytes| of estimated memory; false when the
    // bound refused it.
    bool Open(int32_t id, int64_t bytes) {
        DocumentLease lease(table_, id);
        if (!lease.TakeSlot(bytes)) {
            return false;
        }
        lease.Install(std::make_unique<NoteDocument>());
        return true;
    }
    bool IsOpen(int32_t id) {
        DocumentLease lease(table_, id);
        return lease.doc() != nullptr;
    }

    OpenDocumentTable table_;
    int64_t now_ = 0;
    int64_t turn_now_ = 0;  // microseconds, for the turn clock
    std::vector<int> resumed_;
};

TEST_F(OpenDocumentParkTest, BusyDocumentGoesToParkedRequestsInArrivalOrder) {
    ASSERT_TRUE(Open(1, 0));
    auto holder = std::make_unique<DocumentLease>(table_, 1);
    Request first(1, resumed_), second(2, resumed_), third(3, resumed_);
    EXPECT_FALSE(first.Run(table_, 1));
    EXPECT_FALSE(second.Run(table_, 1));
    {
        // Another document is not held up.
        DocumentLease other(table_, 2);
        EXPECT_FALSE(other.parked());
    }
    EXPECT_TRUE(resumed_.empty());

    holder.reset();
    EXPECT_EQ(resumed_, std::vector<int>{1}) << "the first to park is the first resumed";
    // A newcomer does not overtake: the document is kept for the first.
    EXPECT_FALSE(third.Run(table_, 1));
    EXPECT_TRUE(first.Run(table_, 1)) << "a resumed request gets the document";
    EXPECT_EQ(resumed_, (std::vector<int>{1, 2}));
    EXPECT_TRUE(second.Run(table_, 1));
    EXPECT_EQ(resumed_, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(third.Run(table_, 1));
    EXPECT_EQ(table_.EntryCount(), 1) << "only the open document's entry is left";

    // Without a park a lease waits in place, behind no one now.
    DocumentLease in_place(table_, 1);
    EXPECT_NE(in_place.doc(), nullptr);
}

// One user with many requests parked on a document delays another user's
// by one of its own: the principals take turns, each in arrival order.
TEST_F(OpenDocumentParkTest, PrincipalsTakeTurnsForABusyDocument) {
    ASSERT_TRUE(Open(1, 0));
    auto holder = std::make_unique<DocumentLease>(table_, 1);
    std::vector<std::unique_ptr<Request>> crowd;
    for (int i = 1; i <= 4; ++i) {
        crowd.push_back(std::make_unique<Request>(i, resumed_, "user 1"));
        EXPECT_FALSE(crowd.back()->Run(table_, 1));
    }
    Request other(10, resumed_, "user 2");
    EXPECT_FALSE(other.Run(table_, 1));
    Request anonymous(20, resumed_, "peer 192.0.2.7");
    EXPECT_FALSE(anonymous.Run(table_, 1));

    holder.reset();
    // Each resumed request runs and ends, handing the document on.
    const std::vector<Request*> order = {crowd[0].get(), &other,         &anonymous,
                                         crowd[1].get(), crowd[2].get(), crowd[3].get()};
    for (Request* next : order) {
        ASSERT_FALSE(resumed_.empty());
        ASSERT_EQ(resumed_.back(), next->id) << "resumed so far: " << resumed_.size();
        EXPECT_TRUE(next->Run(table_, 1));
    }
    EXPECT_EQ(resumed_, (std::vector<int>{1, 10, 20, 2, 3, 4}));
    EXPECT_EQ(table_.EntryCount(), 1);
}

// A hand-off's turn costs the time the principal held the document, from
// its claim: a user whose reads hold it briefly, coming back right after
// its turn, goes before a round of users whose requests each hold it long
// (counted by hand-offs, it would wait for that round), however long its
// granted reads waited for a worker before they claimed it (charged from
// the grant, it would wait too).
TEST_F(OpenDocumentParkTest, APrincipalThatHoldsTheDocumentBrieflyIsNotKeptBehindARound) {
    table_.SetTurnClock([this] { return turn_now_; });
    ASSERT_TRUE(Open(1, 0));
    auto holder = std::make_unique<DocumentLease>(table_, 1);
    std::vector<std::unique_ptr<Request>> heavy;  // two requests of each of three users
    for (int round = 0; round < 2; ++round) {
        for (int user = 1; user <= 3; ++user) {
            heavy.push_back(std::make_unique<Request>(10 * user + round, resumed_,
                                                      "user " + std::to_string(user)));
            EXPECT_FALSE(heavy.back()->Run(table_, 1));
        }
    }
    Request first_read(90, resumed_, "user 9"), second_read(91, resumed_, "user 9");
    holder.reset();
    // Runs the request resumed last, which claims the document |waited_us|
    // after its grant and holds it |held_us|.
    const auto run_resumed = [&](Request& request, int64_t held_us, int64_t waited_us = 0) {
        ASSERT_FALSE(resumed_.empty());
        ASSERT_EQ(resumed_.back(), request.id) << "resumed so far: " << resumed_.size();
        turn_now_ += waited_us;
        DocumentLease lease(table_, 1, &request.park);
        EXPECT_FALSE(lease.parked());
        turn_now_ += held_us;
    };
    run_resumed(*heavy[0], 1000);
    EXPECT_FALSE(first_read.Run(table_, 1));
    run_resumed(*heavy[1], 1000);
    run_resumed(*heavy[2], 1000);
    run_resumed(first_read, 10, 5000);
    // User 9 comes back while user 1's second request holds the document.
    EXPECT_FALSE(second_read.Run(table_, 1));
    run_resumed(*heavy[3], 1000);
    run_resumed(second_read, 10, 5000);
    run_resumed(*heavy[4], 1000);
    run_resumed(*heavy[5], 1000);
    EXPECT_EQ(resumed_, (std::vector<int>{10, 20, 30, 90, 11, 91, 21, 31}));
    EXPECT_EQ(table_.EntryCount(), 1);
}

TEST_F(OpenDocumentParkTest, GrantBeforeTheWorkerLetGoIsRunAgainByTheWorker) {
    auto holder = std::make_unique<DocumentLease>(table_, 4);
    Request request(1, resumed_);
    {
        DocumentLease lease(table_, 4, &request.park);
        ASSERT_TRUE(lease.parked());
        holder.reset();  // granted while the handler is still returning
    }
    EXPECT_TRUE(resumed_.empty()) << "no resume while the worker holds the request";
    EXPECT_TRUE(request.park.LetGo()) << "the worker goes on with it itself";
    EXPECT_TRUE(request.Run(table_, 4));
    EXPECT_EQ(table_.EntryCount(), 0);
}

// A grant says whether the document is open, so that a short read may run at
// once; one being loaded (or closed) is not.
TEST_F(OpenDocumentParkTest, AGrantSaysWhetherTheDocumentIsOpen) {
    ASSERT_TRUE(Open(1, 0));
    for (const int32_t doc : {1, 2}) {
        SCOPED_TRACE(doc == 1 ? "open" : "not open");
        auto holder = std::make_unique<DocumentLease>(table_, doc);
        Request request(doc, resumed_);
        request.ready_at_once = doc != 1;
        EXPECT_FALSE(request.Run(table_, doc));
        holder.reset();
        EXPECT_EQ(request.ready_at_once, doc == 1);
        EXPECT_TRUE(request.Run(table_, doc));
    }
}

// The server ends a wait: the connection broke or waited too long (the
// ticket cancelled, then the request destroyed), or the request ended after
// its grant without claiming it (the queue dropped it, the server stopped).
// Each passes the document on exactly once, and nothing is left.
TEST_F(OpenDocumentParkTest, RequestsThatEndWhileWaitingPassTheDocumentOn) {
    auto holder = std::make_unique<DocumentLease>(table_, 1);
    auto cancelled = std::make_unique<Request>(1, resumed_);
    auto dropped = std::make_unique<Request>(2, resumed_);
    auto unclaimed = std::make_unique<Request>(3, resumed_);
    Request last(4, resumed_);
    EXPECT_FALSE(cancelled->Run(table_, 1));
    EXPECT_FALSE(dropped->Run(table_, 1));
    EXPECT_FALSE(unclaimed->Run(table_, 1));
    EXPECT_FALSE(last.Run(table_, 1));
    EXPECT_EQ(table_.EntryCount(), 1);

    EXPECT_TRUE(cancelled->park.Ticket()->Cancel()) << "the sweep takes the connection";
    EXPECT_FALSE(cancelled->park.Ticket()->Cancel()) << "exactly once";
    cancelled.reset();
    dropped.reset();  // its connection closed by its loop, never cancelled
    holder.reset();
    EXPECT_EQ(resumed_, std::vector<int>{3}) << "the ended waits are skipped";
    unclaimed.reset();  // granted, then ended before its next run
    EXPECT_EQ(resumed_, (std::vector<int>{3, 4}));
    EXPECT_TRUE(last.Run(table_, 1));
    EXPECT_EQ(table_.EntryCount(), 0);

    // A stop: every wait cancelled, the requests destroyed, the holder ends.
    holder = std::make_unique<DocumentLease>(table_, 2);
    std::vector<std::unique_ptr<Request>> parked;
    for (int i = 0; i < 3; ++i) {
        parked.push_back(std::make_unique<Request>(10 + i, resumed_));
        EXPECT_FALSE(parked.back()->Run(table_, 2));
    }
    for (auto& request : parked) {
        EXPECT_TRUE(request->park.Ticket()->Cancel());
    }
    parked.clear();
    holder.reset();
    EXPECT_EQ(resumed_, (std::vector<int>{3, 4}));
    EXPECT_EQ(table_.EntryCount(), 0);
    table_.CloseAll();
}

TEST_F(OpenDocumentParkTest, GrantForAnotherDocumentIsGivenBack) {
    auto holder = std::make_unique<DocumentLease>(table_, 1);
    Request wanderer(1, resumed_), next(2, resumed_);
    EXPECT_FALSE(wanderer.Run(table_, 1));
    EXPECT_FALSE(next.Run(table_, 1));
    holder.reset();
    ASSERT_EQ(resumed_, std::vector<int>{1});
    // Its next run asks for another document: document 1 goes on.
    EXPECT_TRUE(wanderer.Run(table_, 2));
    EXPECT_EQ(resumed_, (std::vector<int>{1, 2}));
    EXPECT_TRUE(next.Run(table_, 1));
    EXPECT_EQ(table_.EntryCount(), 0);
}

TEST_F(OpenDocumentParkTest, MemoryBoundClosesLeastRecentlyUsedIdleDocumentsFirst) {
    table_.SetMemoryLimit(1000);
    now_ = 10;
    ASSERT_TRUE(Open(1, 400));
    now_ = 20;
    ASSERT_TRUE(Open(2, 400));
    now_ = 30;
    EXPECT_TRUE(IsOpen(1));  // 2 is now the least recently used
    now_ = 40;
    ASSERT_TRUE(Open(3, 400));
    EXPECT_EQ(table_.OpenBytes(), 800);
    EXPECT_TRUE(IsOpen(1));
    EXPECT_FALSE(IsOpen(2));
    EXPECT_TRUE(IsOpen(3));

    // Documents in use are never closed for room: a load that does not fit
    // beside them is refused and counts nothing.
    {
        DocumentLease first(table_, 1);
        DocumentLease third(table_, 3);
        DocumentLease big(table_, 5);
        EXPECT_FALSE(big.TakeSlot(300));
        EXPECT_EQ(table_.OpenCount(), 2);
        EXPECT_EQ(table_.OpenBytes(), 800);
        EXPECT_NE(first.doc(), nullptr);
        EXPECT_NE(third.doc(), nullptr);
    }
    EXPECT_EQ(table_.EntryCount(), 2);
    // Larger than the whole bound: refused even with everything closed.
    EXPECT_FALSE(Open(6, 1001));
    EXPECT_EQ(table_.OpenCount(), 0) << "the idle ones were closed trying";

    // Measured after the load: larger than guessed closes idle ones, and a
    // document that still does not fit is reported.
    ASSERT_TRUE(Open(1, 100));
    ASSERT_TRUE(Open(2, 100));
    {
        DocumentLease lease(table_, 3);
        ASSERT_TRUE(lease.TakeSlot(100));
        lease.Install(std::make_unique<NoteDocument>());
        EXPECT_TRUE(lease.Measure(950)) << "room made by closing 1 and 2";
        EXPECT_EQ(table_.OpenBytes(), 950);
        EXPECT_EQ(table_.OpenCount(), 1);
    }
    {
        DocumentLease lease(table_, 4);
        ASSERT_TRUE(lease.TakeSlot(100));  // closes 3 for room
        lease.Install(std::make_unique<NoteDocument>());
        EXPECT_FALSE(lease.Measure(2000)) << "past the bound even alone";
        lease.Close();
    }
    EXPECT_FALSE(IsOpen(3));
    EXPECT_EQ(table_.OpenBytes(), 0);
    table_.CloseAll();
    EXPECT_EQ(table_.OpenBytes(), 0);
    EXPECT_EQ(table_.EntryCount(), 0);
}

}  // namespace
