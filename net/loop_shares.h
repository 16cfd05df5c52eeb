#pragma once

// LoopShares: how one event loop shares its time between its classes of
// ready work (ReadyTurns::Class) while more than one of them is ready, by
// the time each took, not by places in a round:
//   - logged-in work takes at most three quarters of the time while
//     anonymous work (of either kind) is ready, whatever the number of
//     logged-in principals;
//   - among anonymous work, connections refused before (a flood of requests
//     without a session, answered 401) take at most a quarter while others
//     (newcomers' handshakes and first requests, logins) are ready.
// Time is counted only while both sides of a share are ready: a side that
// had nothing to do banks nothing. On equal terms (both sides just ready)
// logged-in work goes first, and newcomers before refused connections, for
// one turn: then the other side's share comes.
// Counts are halved past a bound, so the shares follow the recent past.
// The loop's thread only.

#include <cstdint>

#include "net/ready_turns.h"

class LoopShares {
  public:
    // The class to serve next among those ready (ready[class] says which);
    // false when none is.
    bool Pick(const bool (&ready)[ReadyTurns::kClasses], ReadyTurns::Class& next);
    // The turn Pick gave to kind took ns nanoseconds.
    void Spent(ReadyTurns::Class kind, int64_t ns);

  private:
    // Logged-in against anonymous time, and within the anonymous, others'
    // against refused connections'.
    int64_t logged_in_ = 0;
    int64_t anonymous_ = 0;
    int64_t fresh_ = 0;
    int64_t refused_ = 0;
    // Both sides of a share were ready at the last Pick.
    bool contested_ = false;
    bool anonymous_contested_ = false;
};
