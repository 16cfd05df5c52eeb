// The dispatch owns the requests it holds, by number: a request that parks
// twice is in the park twice over (its loop can take it out, its wait is
// timed), a grant and a cancel never both act on it, and a resumed request
// held behind its user's cap is timed. Each case drives the dispatch alone
// (no server, no sockets) through a schedule the test sets: it waits for the
// state each step needs, never for a time.

#include "net/request_dispatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/stopwatch.h"
#include "net/http_message.h"
#include "net/request_park.h"
#include "net/socket_bio.h"
#include "net/user_sessions.h"

namespace {

// What the handlers below park on: the tickets they took, in order, and
// whether the one that claims a grant has answered.
struct Tickets {
    std::mutex mutex;  // guards all below
    std::condition_variable changed;
    std::vector<std::shared_ptr<ParkTicket>> taken;
    int answered = 0;
    int released = 0;
    bool blocked = false;  // the blocking handler holds its worker
    bool unblock = false;

    void Add(std::shared_ptr<ParkTicket> ticket) {
        std::lock_guard<std::mutex> lock(mutex);
        taken.push_back(std::move(ticket));
        changed.notify_all();
    }
    std::shared_ptr<ParkTicket> WaitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return taken.size() >= count; });
        return taken.size() >= count ? taken[count - 1] : nullptr;
    }
    std::function<void()> Release() {
        return [this] {
            std::lock_guard<std::mutex> lock(mutex);
            ++released;
            changed.notify_all();
        };
    }
};

Tickets* g_tickets = nullptr;

// Parks on a first ticket, then, granted, claims it and parks on a second,
// then, granted again, answers.
void park_twice(xSSLSocket&, xHttpRequest& request, xHttpResponse& reply) {
    RequestPark* park = request.GetPark();
    if (const ParkTicket* granted = park->Granted()) {
        park->Claim(granted);
        if (park->Parks() == 1) {
            g_tickets->Add(park->Park());
            return;
        }
        std::lock_guard<std::mutex> lock(g_tickets->mutex);
        ++g_tickets->answered;
        reply.SetBody("done");
        return;
    }
    g_tickets->Add(park->Park());
}

// Holds its worker until the test lets it go.
void block(xSSLSocket&, xHttpRequest&, xHttpResponse& reply) {
    std::unique_lock<std::mutex> lock(g_tickets->mutex);
    g_tickets->blocked = true;
    g_tickets->changed.notify_all();
    g_tickets->changed.wait(lock, [] { return g_tickets->unblock; });
    reply.SetBody("unblocked");
}

class DispatchTest : public ::testing::Test {
  protected:
    DispatchTest() {
        g_tickets = &tickets_;
        Make(kQueueWait);
    }
    // A dispatch of one worker for one user at a time, with the queue's
    // wait; one made before is stopped first.
    void Make(int64_t queue_wait) {
        if (dispatch_ != nullptr) {
            dispatch_->Stop();
        }
        dispatch_ = std::make_unique<RequestDispatch>(
            1, 1, queue_wait, kParkWait, sessions_,
            [this](std::unique_ptr<ServerReply> reply) {
                std::lock_guard<std::mutex> lock(posted_mutex_);
                posted_.push_back(std::move(reply));
                posted_changed_.notify_all();
            },
            [](xHttpRequest&, size_t) {});
        EXPECT_TRUE(dispatch_->Start());
    }
    ~DispatchTest() override {
        {
            std::lock_guard<std::mutex> lock(tickets_.mutex);
            tickets_.unblock = true;
            tickets_.changed.notify_all();
        }
        dispatch_->Stop();
        posted_.clear();
        g_tickets = nullptr;
    }

    RequestPtr Request(RequestHandler handler, uint64_t number) {
        auto r = std::make_unique<ServerRequest>(0, number, 7, number);
        r->handler = handler;
        r->queue_key = "user 1";
        r->logged_in = true;
        r->request.header.ParseRequestHead("GET /x HTTP/1.1\r\n\r\n");
        return r;
    }
    void Queue(RequestPtr r) {
        ASSERT_TRUE(dispatch_->Queue(r));
        ASSERT_EQ(r, nullptr);
    }
    // The next outcome posted to the loop.
    std::unique_ptr<ServerReply> NextPosted() {
        std::unique_lock<std::mutex> lock(posted_mutex_);
        posted_changed_.wait_for(lock, std::chrono::seconds(60), [&] { return !posted_.empty(); });
        if (posted_.empty()) {
            return nullptr;
        }
        std::unique_ptr<ServerReply> next = std::move(posted_.front());
        posted_.pop_front();
        return next;
    }
    size_t PostedCount() {
        std::lock_guard<std::mutex> lock(posted_mutex_);
        return posted_.size();
    }
    // Waits until the request with ticket number `count` is parked: its
    // handler took the ticket, and the park holds the request.
    std::shared_ptr<ParkTicket> WaitParked(size_t count) {
        std::shared_ptr<ParkTicket> ticket = tickets_.WaitFor(count);
        for (int i = 0; i < 6000 && !dispatch_->Holds(0); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(dispatch_->Holds(0));
        return ticket;
    }
    int Released() {
        std::lock_guard<std::mutex> lock(tickets_.mutex);
        return tickets_.released;
    }

    static constexpr int64_t kQueueWait = 10000;
    static constexpr int64_t kParkWait = 60000;
    UserSessions sessions_;
    Tickets tickets_;
    std::mutex posted_mutex_;  // guards posted_
    std::condition_variable posted_changed_;
    std::deque<std::unique_ptr<ServerReply>> posted_;
    std::unique_ptr<RequestDispatch> dispatch_;
};

// A request that parks a second time is on the park's list again: its loop
// finds it there and drops it (the second wait cancelled), and a sweep past
// the park's wait answers it 503.
TEST_F(DispatchTest, ARequestThatParksTwiceIsParkedTwice) {
    for (const bool by_loop : {true, false}) {
        SCOPED_TRACE(by_loop ? "its loop cancels it" : "it waits too long");
        const uint64_t number = by_loop ? 1 : 2;
        const size_t first = by_loop ? 1 : 3;
        Queue(Request(park_twice, number));
        std::shared_ptr<ParkTicket> t1 = WaitParked(first);
        ASSERT_TRUE(t1->Grant(tickets_.Release()));
        std::shared_ptr<ParkTicket> t2 = WaitParked(first + 1);
        ASSERT_NE(t2, nullptr);
        EXPECT_TRUE(t2->Waiting());
        if (by_loop) {
            EXPECT_EQ(dispatch_->Cancel(number), RequestDispatch::Found::kPark);
            EXPECT_FALSE(t2->Waiting());
            EXPECT_FALSE(t2->Grant(tickets_.Release())) << "a dropped request's wait is cancelled";
        } else {
            dispatch_->Sweep(steady_now_ms() + kParkWait);
            std::unique_ptr<ServerReply> refused = NextPosted();
            ASSERT_NE(refused, nullptr);
            EXPECT_EQ(refused->kind, ServerReply::Kind::kRefuse);
            EXPECT_EQ(refused->status, 503);
            EXPECT_EQ(refused->request->number, number);
        }
        EXPECT_FALSE(dispatch_->Holds(0));
    }
    EXPECT_EQ(Released(), 0) << "the first grants were claimed";
}

// A grant and the loop's cancel, in either order: exactly one acts. The
// cancel first: the grant finds the wait cancelled. The grant first: the
// request is queued again and found there (its user's cap holds it behind
// the user's request in work), dropped, and the unclaimed grant given back.
TEST_F(DispatchTest, AGrantAndACancelNeverBothActOnARequest) {
    // Cancel, then grant.
    Queue(Request(park_twice, 1));
    std::shared_ptr<ParkTicket> t1 = WaitParked(1);
    EXPECT_EQ(dispatch_->Cancel(1), RequestDispatch::Found::kPark);
    EXPECT_FALSE(t1->Grant(tickets_.Release()));
    EXPECT_EQ(Released(), 0);

    // Grant, then cancel: the user's one place is taken by a blocked
    // request, so the resumed one waits in the queue.
    Queue(Request(park_twice, 2));
    std::shared_ptr<ParkTicket> t2 = WaitParked(2);
    Queue(Request(block, 3));
    {
        std::unique_lock<std::mutex> lock(tickets_.mutex);
        ASSERT_TRUE(tickets_.changed.wait_for(lock, std::chrono::seconds(60),
                                              [&] { return tickets_.blocked; }));
    }
    ASSERT_TRUE(t2->Grant(tickets_.Release()));
    EXPECT_TRUE(dispatch_->Holds(0));  // queued again
    EXPECT_EQ(dispatch_->Cancel(2), RequestDispatch::Found::kQueue);
    EXPECT_EQ(Released(), 1) << "the grant comes back once, with the request's end";
    EXPECT_EQ(PostedCount(), 0u);
}

// A resumed request held behind its user's cap keeps its grant; it is timed
// there, and answered 503 when it waited too long, its grant given back.
TEST_F(DispatchTest, AResumedRequestHeldPastItsUsersCapIsTimed) {
    Queue(Request(park_twice, 1));
    std::shared_ptr<ParkTicket> t1 = WaitParked(1);
    Queue(Request(block, 2));
    {
        std::unique_lock<std::mutex> lock(tickets_.mutex);
        ASSERT_TRUE(tickets_.changed.wait_for(lock, std::chrono::seconds(60),
                                              [&] { return tickets_.blocked; }));
    }
    ASSERT_TRUE(t1->Grant(tickets_.Release()));
    dispatch_->Sweep(steady_now_ms() + kQueueWait + 1);
    std::unique_ptr<ServerReply> refused = NextPosted();
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->kind, ServerReply::Kind::kRefuse);
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->request->number, 1u);
    refused.reset();
    EXPECT_EQ(Released(), 1);
}

// A resumed request that a worker takes past its wait is answered 503, as
// the sweep answers one it finds: the client hears the server is busy
// either way, and the grant goes back.
TEST_F(DispatchTest, AResumedRequestAWorkerFindsPastItsWaitIsAnswered503) {
    constexpr int64_t kShortWait = 200;
    Make(kShortWait);
    Queue(Request(park_twice, 1));
    std::shared_ptr<ParkTicket> t1 = WaitParked(1);
    Queue(Request(block, 2));
    {
        std::unique_lock<std::mutex> lock(tickets_.mutex);
        ASSERT_TRUE(tickets_.changed.wait_for(lock, std::chrono::seconds(60),
                                              [&] { return tickets_.blocked; }));
    }
    ASSERT_TRUE(t1->Grant(tickets_.Release()));  // held behind the blocked one, timed
    const int64_t granted = steady_now_ms();
    while (steady_now_ms() - granted <= kShortWait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        std::lock_guard<std::mutex> lock(tickets_.mutex);
        tickets_.unblock = true;
        tickets_.changed.notify_all();
    }
    // Request 2's worker lets request 1 in as it ends: either may be posted
    // first.
    std::unique_ptr<ServerReply> unblocked = NextPosted();
    std::unique_ptr<ServerReply> refused = NextPosted();
    ASSERT_NE(unblocked, nullptr);
    ASSERT_NE(refused, nullptr);
    if (unblocked->request->number != 2u) {
        std::swap(unblocked, refused);
    }
    EXPECT_EQ(unblocked->request->number, 2u);
    EXPECT_EQ(unblocked->status, 200);
    EXPECT_EQ(refused->kind, ServerReply::Kind::kRefuse);
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->request->number, 1u);
    refused.reset();
    EXPECT_EQ(Released(), 1);
}

}  // namespace
