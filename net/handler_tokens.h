#pragma once

// HandlerTokens: how many of the workers' handlers run at once, so that a
// short request waits its turn in the fair queue and then runs at full
// speed, instead of running beside every other handler at a fraction of
// the processors (a new user's login beside 15 handlers on one core took
// 15 times as long). A handler takes a token before it runs and gives it
// back when it ends; there are about as many tokens as processors. A
// handler that has held its token for long_ms (a large document's load, a
// wait for the disk or for another request) gives it up for the rest of
// its run, to the first handler waiting for one: a long handler then runs
// beside the others as before, and no handler waits behind it for good.
// So no handler waits for a token longer than long_ms once tokens are all
// out, and the tokens never wait for each other.
//
// Any thread. One lock guards the tokens and the handlers holding them.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>

class HandlerTokens {
  public:
    // tokens: 1 or more; long_ms: 1 or more.
    HandlerTokens(int tokens, int64_t long_ms);
    HandlerTokens(const HandlerTokens&) = delete;
    HandlerTokens& operator=(const HandlerTokens&) = delete;

    // Waits for a token for the next handler; the ticket to give back. A
    // worker takes its token before it takes a request, so that requests
    // run in the order the queue hands them out.
    uint64_t Acquire();
    // The handler with ticket starts: its time runs from now.
    void Started(uint64_t ticket);
    // The handler with ticket has ended, and its worker waits for the next
    // request with the same token: false when the token was taken back (the
    // worker then waits for one again).
    bool Keep(uint64_t ticket);
    // The worker gives its token back (it took no request).
    void Release(uint64_t ticket);

    // Tokens held by handlers, for tests.
    int Held() const;

  private:
    // REQUIRES: mutex_ held. Takes the tokens back from handlers that held
    // theirs for long_ms at now_ms; when the next one is due.
    int64_t Reclaim(int64_t now_ms);

    const int tokens_;
    const int64_t long_ms_;
    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable freed_;
    int free_;
    // Tokens held, by ticket: since when their handlers run (INT64_MAX
    // while the worker waits for a request).
    std::unordered_map<uint64_t, int64_t> holding_;
    uint64_t next_ticket_ = 1;
    int untimed_waits_ = 0;  // Acquire calls waiting with no token due back
};
