#include "net/handler_tokens.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// A thread that takes a token and says when it has one.
struct Taker {
    explicit Taker(HandlerTokens& tokens)
        : thread([this, &tokens] {
              ticket = tokens.Acquire();
              done = true;
          }) {}
    ~Taker() { thread.join(); }
    bool WaitDone() {
        for (int i = 0; i < 6000 && !done.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return done.load();
    }
    std::atomic<bool> done{false};
    uint64_t ticket = 0;
    std::thread thread;
};

// As many handlers run at once as there are tokens: the next waits for
// one to end, and takes its token.
TEST(HandlerTokens, HandlersBeyondTheTokensWaitForOneToEnd) {
    HandlerTokens tokens(2, int64_t{3600} * 1000);
    const uint64_t a = tokens.Acquire();
    tokens.Started(a);
    const uint64_t b = tokens.Acquire();
    tokens.Started(b);
    Taker c(tokens);
    EXPECT_FALSE(c.done.load());
    tokens.Release(a);
    ASSERT_TRUE(c.WaitDone());
    EXPECT_EQ(tokens.Held(), 2);
    tokens.Release(b);
    tokens.Release(c.ticket);
    EXPECT_EQ(tokens.Held(), 0);
}

// A handler that runs past the long time gives its token up to a waiting
// one and runs on without it (its late release frees nothing); a token
// whose worker waits for a request is never taken back however long it
// waits.
TEST(HandlerTokens, ALongHandlerGivesItsTokenUpAndAnIdleOneKeepsIt) {
    constexpr int64_t kLongMs = 20;
    HandlerTokens tokens(1, kLongMs);
    const uint64_t idle = tokens.Acquire();  // its worker waits for a request
    {
        Taker waiting(tokens);
        // Ten times the long time: an idle token taken back would have
        // gone to the waiting one long before.
        std::this_thread::sleep_for(std::chrono::milliseconds(10 * kLongMs));
        EXPECT_FALSE(waiting.done.load());
        tokens.Started(idle);  // now it runs, and runs long
        ASSERT_TRUE(waiting.WaitDone());
        EXPECT_EQ(tokens.Held(), 1);
        tokens.Release(idle);  // taken back already: nothing more is freed
        EXPECT_EQ(tokens.Held(), 1);
        tokens.Release(waiting.ticket);
    }
    EXPECT_EQ(tokens.Held(), 0);
    const uint64_t again = tokens.Acquire();  // one token, free again
    tokens.Release(again);
}

}  // namespace
