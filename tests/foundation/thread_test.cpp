#include "foundation/thread.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>

namespace {

// A body that reports its thread id and then waits until it is released.
class GatedThread : public Thread {
  public:
    explicit GatedThread(bool auto_delete = false) : Thread(auto_delete) {}
    void Run() override {
        body_id = static_cast<uint32_t>(syscall(SYS_gettid));
        entered.set_value();
        release.get_future().wait();
    }
    std::promise<void> entered;
    std::promise<void> release;
    uint32_t body_id = 0;
};

class QuickThread : public Thread {
  public:
    void Run() override { ran = true; }
    std::atomic<bool> ran{false};
};

// Waits (without a time limit of its own; ctest bounds the test) until the
// thread has left its body.
void wait_until_stopped(const Thread& thread) {
    while (!thread.IsStopped()) {
        Thread::Sleep(1);
    }
}

TEST(Thread, RunsThroughItsStates) {
    GatedThread thread;
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_FALSE(thread.IsStopped());

    ASSERT_TRUE(thread.Start());
    thread.entered.get_future().wait();
    EXPECT_TRUE(thread.IsRunning());
    EXPECT_FALSE(thread.IsStopped());
    EXPECT_FALSE(thread.Start());  // one body at a time

    thread.release.set_value();
    thread.Wait();
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_TRUE(thread.IsStopped());
    EXPECT_NE(thread.body_id, 0u);
    EXPECT_NE(thread.body_id, static_cast<uint32_t>(syscall(SYS_gettid)));
    thread.Wait();  // a second join is harmless
}

TEST(Thread, FinishesWithoutWaitAndCanRunAgain) {
    QuickThread thread;
    ASSERT_TRUE(thread.Start());
    wait_until_stopped(thread);
    EXPECT_TRUE(thread.ran);
    EXPECT_FALSE(thread.IsRunning());

    thread.ran = false;
    ASSERT_TRUE(thread.Start());
    thread.Wait();
    EXPECT_TRUE(thread.ran);
    EXPECT_TRUE(thread.IsStopped());
}

TEST(Thread, WaitOnANeverStartedThreadMarksItFinished) {
    QuickThread thread;
    thread.Wait();
    EXPECT_TRUE(thread.IsStopped());
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_FALSE(thread.ran);
}

class SelfDeletingThread : public Thread {
  public:
    explicit SelfDeletingThread(std::promise<void>* deleted) : Thread(true), deleted_(deleted) {}
    ~SelfDeletingThread() override { deleted_->set_value(); }
    void Run() override {}

  private:
    std::promise<void>* deleted_;
};

TEST(Thread, AutoDeleteObjectDeletesItself) {
    // Many quick bodies, so that one finishes while Start is still busy.
    for (int i = 0; i < 50; ++i) {
        std::promise<void> deleted;
        auto* thread = new SelfDeletingThread(&deleted);
        ASSERT_TRUE(thread->Start());
        deleted.get_future().wait();  // ASan reports a leak or a double delete
    }
}

class ExitingThread : public Thread {
  public:
    void Run() override {
        reached = 1;
        Exit();
        reached = 2;  // never runs
    }
    std::atomic<int> reached{0};
};

TEST(Thread, ExitEndsTheBodyEarly) {
    ExitingThread thread;
    ASSERT_TRUE(thread.Start());
    thread.Wait();
    EXPECT_EQ(thread.reached, 1);
    EXPECT_FALSE(thread.IsRunning());
}

TEST(Thread, CurrentThreadIdIsTheKernelId) {
    EXPECT_EQ(Thread::CurrentThreadId(), static_cast<uint32_t>(syscall(SYS_gettid)));
    EXPECT_EQ(Thread::CurrentThreadId(), static_cast<uint32_t>(getpid()));  // main thread
}

}  // namespace
