#pragma once

// The memory a document load may take, counted while the load makes it.
//
// A load's host (the server) may share one bound on memory among everything
// it holds: open documents and the loads in progress. It gives each load a
// LoadBudget; the load's reader counts what it holds at each moment (the
// document so far in the terms of document_memory.h, the terms the host
// measures the loaded document in, and the reader's own working memory:
// its buffers, indexes and page cache while they live) and keeps a
// LoadMeter in step with that count. The meter asks the budget for more
// when the count passes what it was granted, and gives back what the count
// no longer needs when working memory is freed, so the reservation follows
// the count: it adds no allowance for growth that has not happened. When
// the budget refuses, or the host wants the load to give way, the reader
// stops at its next checkpoint, empties what it made and answers
// kLoadNoResources.
//
// Readers check at a bounded granularity: at least every input chunk (some
// kilobytes of text), before a buffer of the document moves into a larger
// one, and before anything that copies a large piece of the input at once,
// so a load holds at most a chunk's worth of what it makes beyond its
// reservation.

#include <cstdint>

class LoadBudget {
  public:
    virtual ~LoadBudget() = default;
    // |bytes| more for this load. True when granted; false when there is no
    // such room (nothing is granted). May close other documents, or wait for
    // room, first. Called from the loading thread; the budget is shared with
    // other threads' loads.
    virtual bool Grow(int64_t bytes) = 0;
    // |bytes| more only when they are there for the taking: without closing
    // anything, waiting, or taking room another load waits for. A budget
    // that does none of those grants as Grow does.
    virtual bool TryGrow(int64_t bytes) { return Grow(bytes); }
    // |bytes| of what was granted go back (at most what is held).
    virtual void Release(int64_t bytes) = 0;
    // Whether the load should stop now because another needs its room. Cheap
    // (a flag), asked at every checkpoint.
    virtual bool StopWanted() const = 0;
};

// One load's count against its budget; belongs to the loading thread.
// Without a budget it counts and never stops.
class LoadMeter {
  public:
    // What a meter takes beyond its count when that is free, so that it asks
    // seldom: a sixteenth of what it holds, between these. The most it keeps
    // beyond its count before giving the rest back is twice that.
    static constexpr int64_t kMinStep = int64_t{64} << 10;
    static constexpr int64_t kMaxStep = int64_t{1} << 20;

    LoadMeter() = default;
    explicit LoadMeter(LoadBudget* budget) : budget_(budget) {}

    // The load holds |bytes| now, all told. False once the load must stop.
    bool Hold(int64_t bytes) {
        if (budget_ == nullptr) {
            return true;
        }
        if (stopped_ || budget_->StopWanted()) {
            stopped_ = true;
            return false;
        }
        if (bytes > granted_) {
            return Ask(bytes);
        }
        if (granted_ - bytes > 2 * Step()) {
            GiveBack(bytes);
        }
        return true;
    }
    // The step now.
    int64_t Step() const {
        const int64_t step = granted_ / 16;
        return step < kMinStep ? kMinStep : step > kMaxStep ? kMaxStep : step;
    }
    // Whether a budget bounds this load.
    bool bounded() const { return budget_ != nullptr; }
    // The load was refused room or asked to give way.
    bool stopped() const { return stopped_; }
    // What the budget granted and the meter holds now.
    int64_t granted() const { return granted_; }

  private:
    bool Ask(int64_t bytes);
    void GiveBack(int64_t bytes);

    LoadBudget* budget_ = nullptr;
    int64_t granted_ = 0;
    bool stopped_ = false;
};
