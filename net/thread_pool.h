#pragma once

// ThreadPool: threads started as jobs, at most `limit` entries. An entry
// stays after its thread ends and is reused (joined and deleted first) by a
// later job. Not locked: one thread uses a pool, and its destructor joins
// every thread. The TLS server does not use it: its event loops and workers
// (ssl_server.h) serve any number of connections with a fixed set of
// threads.

#include <memory>
#include <vector>

#include "foundation/thread.h"

class ThreadPool {
  public:
    explicit ThreadPool(int limit) : limit_(limit) {}
    virtual ~ThreadPool() { Clear(); }
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Starts thread in a free or finished entry and takes it over. False,
    // with thread still the caller's, when every entry runs or the thread
    // cannot be started (its entry is then free again).
    bool AddJob(Thread* thread);
    // Joins every thread, deletes them all and empties the pool.
    void Clear();
    // Entries whose thread has not finished.
    int GetRunningCount() const;
    // Joins every thread that had not finished at the call.
    void WaitAll();

  private:
    std::vector<std::unique_ptr<Thread>> threads_;
    const int limit_;
};
