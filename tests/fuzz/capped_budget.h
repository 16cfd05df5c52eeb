#pragma once

// The memory budget of the fuzz targets' bounded loads: it grants |cap|
// bytes at once at most, so that a load stops wherever the input puts the
// cap.

#include <cstdint>

#include "document/load_budget.h"

namespace fuzzbudget {

class CappedBudget : public LoadBudget {
  public:
    explicit CappedBudget(int64_t cap) : left_(cap) {}
    bool Grow(int64_t bytes) override {
        if (bytes > left_) {
            refused_ = true;
            return false;
        }
        left_ -= bytes;
        return true;
    }
    void Release(int64_t bytes) override { left_ += bytes; }
    bool StopWanted() const override { return false; }
    // Some request was refused (the load may have gone on with less).
    bool refused() const { return refused_; }

  private:
    int64_t left_;
    bool refused_ = false;
};

}  // namespace fuzzbudget
