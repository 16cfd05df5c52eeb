#pragma once

// HandlerWatch: the workers' watch over their handlers' runs.
//
//   - The backstop: while handlers run, a thread of its own looks at them
//     once a slice, and hands off the token of one that has held it past
//     the limit without a safe point (WorkerTurn::HandOffIfOverrun): so
//     fairness does not rest on every piece of work having a safe point in
//     time. It sleeps while no handler runs.
//   - The longest run between two safe points, by route, for the log at
//     the end (a benchmark reads it), and how many runs passed a slice.
//
// Threads: Add and Remove from the workers around each handler's run,
// Note from the workers after it, Start and Stop from the server's thread.
// mutex_ is taken before a turn's (WorkerTurn), which is taken before the
// queue's.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class WorkerTurn;

class HandlerWatch {
  public:
    // Microseconds of a clock that never goes back.
    using Clock = std::function<int64_t()>;

    // Looks every slice_us; hands off a token held limit_us without a safe
    // point.
    HandlerWatch(int64_t slice_us, int64_t limit_us);
    ~HandlerWatch();
    HandlerWatch(const HandlerWatch&) = delete;
    HandlerWatch& operator=(const HandlerWatch&) = delete;

    // The clock the turns run by (set before Start).
    void SetClock(Clock clock) { clock_ = std::move(clock); }
    bool Start();
    void Stop();

    // A handler's turn runs, until Remove.
    void Add(WorkerTurn* turn);
    void Remove(WorkerTurn* turn);
    // A handler of route ended, its longest run between safe points
    // longest_us.
    void Note(const std::string& route, int64_t longest_us);
    // Logs the longest runs by route (level 4), one line each.
    void LogLongestRuns() const;
    // The longest run of route so far; 0 when none ran.
    int64_t LongestRun(const std::string& route) const;

  private:
    struct Runs {
        int64_t longest_us = 0;
        int64_t past_slice = 0;  // runs longer than a slice
    };

    void Watch();

    const int64_t slice_us_;
    const int64_t limit_us_;
    Clock clock_;

    // Guards turns_ and stopping_; the watch waits on woken_.
    std::mutex mutex_;
    std::condition_variable woken_;
    std::vector<WorkerTurn*> turns_;
    bool stopping_ = false;
    std::thread thread_;

    // Guards runs_.
    mutable std::mutex runs_mutex_;
    std::map<std::string, Runs> runs_;
};
