/*
 * Hands out a fixed number of tokens and takes back those held too long. There is no timer: a
 * caller of Acquire that finds none free runs Reclaim itself, then sleeps until the next token is
 * due. Under the lock, free_ plus the entries of holding_ equals tokens_, so each change to one
 * goes with a change to the other.
 */
#include "net/handler_tokens.h"

#include <algorithm>
#include <cassert>
#include <chrono>

#include "net/socket_bio.h"

HandlerTokens::HandlerTokens(int tokens, int64_t long_ms)
    : tokens_(std::max(tokens, 1)), long_ms_(std::max<int64_t>(long_ms, 1)), free_(tokens_) {}

int64_t HandlerTokens::Reclaim(int64_t now_ms) {
    int64_t next = INT64_MAX;
    for (auto it = holding_.begin(); it != holding_.end();) {
        if (it->second == INT64_MAX) {
            ++it;  // waits for a request
            continue;
        }
        // With long_ms_ 200, a handler started at 1000 loses its token to a waiter looking at 1200
        // or later.
        const int64_t due = it->second + long_ms_;
        if (now_ms >= due) {
            ++free_;  // the handler runs on without it
            it = holding_.erase(it);
        } else {
            next = std::min(next, due);
            ++it;
        }
    }
    return next;
}

uint64_t HandlerTokens::Acquire() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        const int64_t now = steady_now_ms();
        const int64_t next = free_ > 0 ? INT64_MAX : Reclaim(now);
        if (free_ > 0) {
            --free_;
            const uint64_t ticket = next_ticket_++;
            holding_.emplace(ticket, INT64_MAX);
            return ticket;
        }
        if (next == INT64_MAX) {
            ++untimed_waits_;  // every token waits for a request
            freed_.wait(lock);
            --untimed_waits_;
        } else {
            // next is later than now, because Reclaim has already taken whatever was due.
            freed_.wait_for(lock, std::chrono::milliseconds(next - now));
        }
    }
}

void HandlerTokens::Started(uint64_t ticket) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = holding_.find(ticket);
    if (it != holding_.end()) {
        it->second = steady_now_ms();
    }
    if (untimed_waits_ > 0) {
        // Waiters whose wait was untimed (every token waited for a
        // request) time their waits from now.
        freed_.notify_all();
    }
}

bool HandlerTokens::Keep(uint64_t ticket) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = holding_.find(ticket);
    if (it == holding_.end()) {
        return false;
    }
    // INT64_MAX exempts the ticket from Reclaim. A waiter timed on the old start wakes, finds
    // nothing due and computes its wait anew.
    it->second = INT64_MAX;
    return true;
}

void HandlerTokens::Release(uint64_t ticket) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Reclaim counted this token as free when it erased the ticket; counting it again would
        // push free_ above tokens_.
        if (holding_.erase(ticket) == 0) {
            return;  // its token was taken back already
        }
        ++free_;
        assert(free_ <= tokens_);
    }
    freed_.notify_one();
}

int HandlerTokens::Held() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(holding_.size());
}
