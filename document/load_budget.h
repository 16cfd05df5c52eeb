#pragma once

// The memory a document load may take, counted while the load makes it.
//
// A load's host (the server) may share one bound on memory among everything
// it holds: open documents and the loads in progress. It gives each load a
// LoadBudget; the load's reader counts what it has made so far (in the terms
// of document_memory.h, and what it holds besides while it reads) and keeps
// a LoadMeter in step with that count. The meter asks the budget for more
// in steps, so a load asks seldom; when the budget refuses, or the host wants
// the load to give way, the reader stops at its next checkpoint, empties
// what it made and answers kLoadNoResources.
//
// Readers check at a bounded granularity: at least every input chunk (some
// kilobytes of text) and before anything that copies a large piece of the
// input at once, so a load holds at most a chunk's worth of what it makes
// beyond its reservation.

#include <cstdint>

class LoadBudget {
  public:
    virtual ~LoadBudget() = default;
    // |bytes| more for this load. True when granted; false when there is no
    // such room (nothing is granted). May close other documents, or wait for
    // another load to give way, first. Called from the loading thread; the
    // budget is shared with other threads' loads.
    virtual bool Grow(int64_t bytes) = 0;
    // Whether the load should stop now because another needs its room. Cheap
    // (a flag), asked at every checkpoint.
    virtual bool StopWanted() const = 0;
};

// One load's count against its budget; belongs to the loading thread.
// Without a budget it counts and never stops.
class LoadMeter {
  public:
    // The least a meter asks its budget for at a time.
    static constexpr int64_t kStep = int64_t{1} << 20;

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
        return bytes <= granted_ || Ask(bytes);
    }
    // Whether a budget bounds this load.
    bool bounded() const { return budget_ != nullptr; }
    // The load was refused room or asked to give way.
    bool stopped() const { return stopped_; }
    // What the budget granted so far.
    int64_t granted() const { return granted_; }

  private:
    bool Ask(int64_t bytes);

    LoadBudget* budget_ = nullptr;
    int64_t granted_ = 0;
    bool stopped_ = false;
};
