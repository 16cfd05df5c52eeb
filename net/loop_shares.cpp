#include "net/loop_shares.h"

namespace {

// Past this many nanoseconds counted, the counts are halved.
constexpr int64_t kRecentNs = int64_t{1000} * 1000 * 1000;

}  // namespace

bool LoopShares::Pick(const bool (&ready)[ReadyTurns::kClasses], ReadyTurns::Class& next) {
    const bool logged_in = ready[ReadyTurns::kLoggedIn];
    const bool fresh = ready[ReadyTurns::kAnonymous];
    const bool refused = ready[ReadyTurns::kRefused];
    const bool anonymous = fresh || refused;
    // A share is counted only while both its sides are ready.
    contested_ = logged_in && anonymous;
    anonymous_contested_ = fresh && refused;
    if (!contested_) {
        logged_in_ = anonymous_ = 0;
    }
    if (!anonymous_contested_) {
        fresh_ = refused_ = 0;
    }
    if (!logged_in && !anonymous) {
        return false;
    }
    // The larger side goes until it has three times the other's time; on
    // equal terms logged-in work goes first, and newcomers before refused
    // connections.
    if (logged_in && (!anonymous || anonymous_ * 3 >= logged_in_)) {
        next = ReadyTurns::kLoggedIn;
    } else if (fresh && (!refused || refused_ * 3 >= fresh_)) {
        next = ReadyTurns::kAnonymous;
    } else {
        next = ReadyTurns::kRefused;
    }
    return true;
}

void LoopShares::Spent(ReadyTurns::Class kind, int64_t ns) {
    if (ns <= 0) {
        return;
    }
    if (contested_) {
        (kind == ReadyTurns::kLoggedIn ? logged_in_ : anonymous_) += ns;
    }
    if (anonymous_contested_ && kind != ReadyTurns::kLoggedIn) {
        (kind == ReadyTurns::kAnonymous ? fresh_ : refused_) += ns;
    }
    if (logged_in_ + anonymous_ > kRecentNs || fresh_ + refused_ > kRecentNs) {
        logged_in_ /= 2;
        anonymous_ /= 2;
        fresh_ /= 2;
        refused_ /= 2;
    }
}
