#include "net/worker_turn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "net/handler_watch.h"
#include "tests/support/test_support.h"

namespace {

constexpr int64_t kSlice = 1000;

// A handler that runs without a safe point until the test lets it reach
// one.
class Gate {
  public:
    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        opened_.wait(lock, [this] { return open_; });
    }

  private:
    std::mutex mutex_;  // guards open_
    std::condition_variable opened_;
    bool open_ = false;
};

RequestPtr no_request() {
    return nullptr;
}

// Ends a test's handler thread however the test ends: its gate opens and
// the queue stops, so that a failed check leaves no thread waiting.
class Ending {
  public:
    Ending(FairQueue<RequestPtr>& queue, Gate& gate, std::thread& thread)
        : queue_(queue), gate_(gate), thread_(thread) {}
    ~Ending() {
        gate_.Open();
        if (thread_.joinable()) {
            queue_.Stop();
            thread_.join();
        }
    }

  private:
    FairQueue<RequestPtr>& queue_;
    Gate& gate_;
    std::thread& thread_;
};

// The backstop: one token, a's handler holds it past the limit without a
// safe point while b's request waits. The watch hands the token on, so b's
// request runs while a's handler still runs; a's handler, at its next safe
// point, waits for its turn until b's is done. Turns go by a clock of the
// test's own, moved by the test, never by the time it takes.
TEST(WorkerTurn, TheWatchHandsOnATokenHeldPastTheLimitWithoutASafePoint) {
    FairQueue<RequestPtr> queue(4, 1, 1, kSlice);
    std::atomic<int64_t> now{0};
    const WorkerTurn::Clock clock = [&now] { return now.load(); };
    HandlerWatch watch(kSlice, 3 * kSlice);
    watch.SetClock(clock);
    ASSERT_TRUE(watch.Start());

    RequestPtr item = no_request();
    ASSERT_EQ(queue.Push("a", false, 0, 1, item, 0), FairQueue<RequestPtr>::Placed::kWaiting);
    FairQueue<RequestPtr>::Taken a;
    ASSERT_TRUE(queue.Take(a));
    Gate safe_point;
    std::atomic<bool> overran{false};
    std::atomic<bool> started{false};
    std::atomic<bool> ended{false};
    std::thread handler([&] {
        WorkerTurn turn(queue, a.key, clock, kSlice);
        watch.Add(&turn);
        started = true;
        safe_point.Wait();  // long work with no safe point
        turn.Checkpoint();
        watch.Remove(&turn);
        turn.End();
        overran = turn.Overran();
        ended = true;
    });
    Ending ending(queue, safe_point, handler);
    ASSERT_TRUE(qbtest::wait_for([&] { return started.load(); }));
    item = no_request();
    ASSERT_EQ(queue.Push("b", false, 0, 2, item, 0), FairQueue<RequestPtr>::Placed::kWaiting);
    now = 4 * kSlice;
    ASSERT_TRUE(qbtest::wait_for([&] { return queue.Overrunning() == 1; }));
    FairQueue<RequestPtr>::Taken b;
    ASSERT_TRUE(queue.Take(b)) << "b runs beside a's handler";
    EXPECT_EQ(queue.Running(), 1u);
    safe_point.Open();
    ASSERT_TRUE(qbtest::wait_for([&] { return queue.Resuming() == 1; }))
        << "at its safe point a's handler waits for its turn";
    EXPECT_EQ(queue.Overrunning(), 0u);
    EXPECT_FALSE(ended.load());
    queue.Done(b.key, 0);
    handler.join();
    EXPECT_TRUE(overran.load());
    EXPECT_EQ(queue.Running(), 0u);
    watch.Stop();
}

}  // namespace
