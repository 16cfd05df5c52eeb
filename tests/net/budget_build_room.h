#pragma once

// A reply's build room in a real budget of bodies, as the server keeps it
// for a request (one reservation, taken as a total, cleared when refused),
// without the server: what a handler asks for is held in the budget, at
// once or not at all.

#include <cstdint>
#include <vector>

#include "net/body_budget.h"
#include "net/http_message.h"
#include "net/reply_room.h"

class BudgetBuildRoom : public ReplyBuildRoom {
  public:
    explicit BudgetBuildRoom(int64_t limit) : budget_(limit) {}
    bool Take(int64_t bytes, bool wait) override {
        asked_.push_back(bytes);
        waits_ += wait ? 1 : 0;
        if (bytes <= kReplyBufferBytes || bytes <= held_.Held()) {
            return true;
        }
        if (held_.Grow(budget_, bytes)) {
            return true;
        }
        held_.Clear();
        return false;
    }

    void Keep(int64_t bytes) override { held_.Shrink(bytes); }
    int64_t Largest() const override { return budget_.LargestWork(); }

    int64_t Held() const { return held_.Held(); }
    int64_t Used() const { return budget_.Used(); }
    BodyBudget& Budget() { return budget_; }
    const std::vector<int64_t>& Asked() const { return asked_; }
    int Waits() const { return waits_; }

  private:
    BodyBudget budget_;
    BodyReservation held_;
    std::vector<int64_t> asked_;
    int waits_ = 0;
};
