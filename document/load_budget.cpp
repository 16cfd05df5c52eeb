#include "document/load_budget.h"

#include <algorithm>

bool LoadMeter::Ask(int64_t bytes) {
    // A step at least, and an eighth of what is held for a large load: the
    // budget is asked a bounded number of times per doubling. Where a step
    // does not fit, what is needed may.
    const int64_t needed = bytes - granted_;
    const int64_t step = std::max(kStep, granted_ / 8);
    if (step > needed && budget_->Grow(step)) {
        granted_ += step;
        return true;
    }
    if (budget_->Grow(needed)) {
        granted_ += needed;
        return true;
    }
    stopped_ = true;
    return false;
}
