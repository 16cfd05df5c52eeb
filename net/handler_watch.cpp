/*
 * Runs one background thread that, while turns are listed, wakes about once per slice_us_ and asks
 * each turn to hand off its token if it has overrun limit_us_. Workers list a turn with Add and
 * take it out with Remove; apart from that, Note gathers figures by route, which LongestRun and
 * LogLongestRuns read back. The turn list and the figures have separate mutexes, so noting a run
 * does not wait for a pass over the turns.
 */
#include "net/handler_watch.h"

#include <algorithm>
#include <chrono>

#include "foundation/debug_log.h"
#include "foundation/thread.h"
#include "net/worker_turn.h"

HandlerWatch::HandlerWatch(int64_t slice_us, int64_t limit_us)
    : slice_us_(slice_us), limit_us_(limit_us) {}

HandlerWatch::~HandlerWatch() {
    Stop();
}

bool HandlerWatch::Start() {
    if (!clock_) {
        return false;
    }
    thread_ = std::thread([this] { Watch(); });
    return true;
}

void HandlerWatch::Stop() {
    {
        // Set under the mutex: otherwise the watch could test the flag, miss the change and then
        // sleep through the notification.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    woken_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void HandlerWatch::Add(WorkerTurn* turn) {
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        first = turns_.empty();
        turns_.push_back(turn);
    }
    // With turns already listed the watch is in its timed wait, so just the step from empty to one
    // needs a wake-up.
    if (first) {
        woken_.notify_one();
    }
}

void HandlerWatch::Remove(WorkerTurn* turn) {
    // A pass holds this mutex too, so it cannot be using the turn while the entry goes.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find(turns_.begin(), turns_.end(), turn);
    if (it != turns_.end()) {
        *it = turns_.back();
        turns_.pop_back();
    }
}

void HandlerWatch::Watch() {
    Thread::SetCurrentName("qb-watch");
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (turns_.empty()) {
            woken_.wait(lock);
            continue;
        }
        // The wait releases the mutex, so turns_ may have changed by now; the loop below copes
        // with an empty list.
        woken_.wait_for(lock, std::chrono::microseconds(slice_us_));
        const int64_t now = clock_();
        for (WorkerTurn* turn : turns_) {
            if (turn->HandOffIfOverrun(now, limit_us_)) {
                debug_log(5, "A handler went %lld usec without a safe point: its token goes on\n",
                          static_cast<long long>(limit_us_));
            }
        }
    }
}

void HandlerWatch::Note(const std::string& route, int64_t longest_us) {
    std::lock_guard<std::mutex> lock(runs_mutex_);
    Runs& runs = runs_[route];
    runs.longest_us = std::max(runs.longest_us, longest_us);
    if (longest_us > slice_us_) {
        ++runs.past_slice;
    }
}

int64_t HandlerWatch::LongestRun(const std::string& route) const {
    std::lock_guard<std::mutex> lock(runs_mutex_);
    auto it = runs_.find(route);
    return it != runs_.end() ? it->second.longest_us : 0;
}

void HandlerWatch::LogLongestRuns() const {
    std::lock_guard<std::mutex> lock(runs_mutex_);
    for (const auto& [route, runs] : runs_) {
        debug_log(4, "Longest run between safe points on %s: %lld us (%lld runs past a slice)\n",
                  route.c_str(), static_cast<long long>(runs.longest_us),
                  static_cast<long long>(runs.past_slice));
    }
}
