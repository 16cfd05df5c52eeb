/*
 * Keeps started threads in a vector of owned entries that grows up to the limit, after which a new
 * job must take over the entry of a stopped thread.
 */
#include "net/thread_pool.h"

#include "foundation/handoff_jitter.h"

bool ThreadPool::AddJob(Thread* thread) {
    size_t entry = threads_.size();
    if (threads_.size() < static_cast<size_t>(limit_)) {
        threads_.emplace_back(thread);
    } else {
        for (entry = 0; entry < threads_.size(); ++entry) {
            if (threads_[entry]->IsStopped()) {
                break;
            }
        }
        // With limit 2 and both threads running, entry ends at 2 and the job is refused.
        if (entry == threads_.size()) {
            return false;
        }
        threads_[entry]->Wait();
        threads_[entry].reset(thread);
    }
    if (!thread->Start()) {
        // release gives up ownership first, since erasing the entry would otherwise delete the
        // thread that the caller still holds.
        threads_[entry].release();
        threads_.erase(threads_.begin() + static_cast<long>(entry));
        return false;
    }
    // The job runs; its starter goes on later.
    QB_HANDOFF("pool job started");
    return true;
}

void ThreadPool::Clear() {
    for (auto& thread : threads_) {
        thread->Wait();
    }
    threads_.clear();
}

int ThreadPool::GetRunningCount() const {
    int count = 0;
    for (const auto& thread : threads_) {
        if (!thread->IsStopped()) {
            ++count;
        }
    }
    return count;
}

// Threads already stopped are not joined here; that is left to Clear or to a reuse in AddJob.
void ThreadPool::WaitAll() {
    std::vector<Thread*> running;
    for (const auto& thread : threads_) {
        if (!thread->IsStopped()) {
            running.push_back(thread.get());
        }
    }
    for (Thread* thread : running) {
        thread->Wait();
    }
}
