#include "document/load_budget.h"

bool LoadMeter::Ask(int64_t bytes) {
    // What is needed, and a step more where it is free: the budget is asked
    // about once a step while the room lasts, and for no more than is needed
    // once it is short.
    const int64_t needed = bytes - granted_;
    const int64_t step = Step();
    if (budget_->TryGrow(needed + step)) {
        granted_ += needed + step;
        return true;
    }
    if (budget_->Grow(needed)) {
        granted_ += needed;
        return true;
    }
    stopped_ = true;
    return false;
}

void LoadMeter::GiveBack(int64_t bytes) {
    // Down to a step above the count: a count that wavers around a boundary
    // does not ask and give back by turns.
    const int64_t spare = granted_ - bytes - Step();
    budget_->Release(spare);
    granted_ -= spare;
}
