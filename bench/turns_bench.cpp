// Three principals at each place where principals take turns, driven as an
// attacker plays them: P keeps work waiting (two items), A and B keep one
// item each and bring the next as soon as theirs is served, so each comes
// back while the other is served. Printed: each principal's share of the
// turns (hand-offs) over TURNS of them, per place; goal: P >= 30 %.
//
// The places, each through the structure the server uses there:
//   loop    a loop's ready connections, a turn of 50 us each (turns of
//           equal time), anonymous principals;
//   queue   the workers' queue with one handler at a time, a handler's
//           turn each (each Done as soon as it is taken);
//   waiters a document's waiters, a hand-off each.
// Built by turns_bench.sh against this tree and, with BASE_SOURCE, against
// an older tree (its own structures: the file picks whichever the tree
// has), and run side by side.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/fair_queue.h"

#if __has_include("net/turn_queue.h")
#include "net/turn_queue.h"
#define QB_TURN_KEEPER 1
#else
#include "net/ready_turns.h"
#include "server/waiter_turns.h"
#endif

namespace {

constexpr const char* kPrincipals[] = {"P", "A", "B"};

// The pattern: who has work after each turn. P always; A and B leave after
// their turn and come back after the next turn (while another is served).
class Pattern {
  public:
    // The turn went to principal: the ones to bring back now (the one away
    // since the last turn), and whether principal itself stays.
    std::vector<std::string> After(const std::string& principal, bool& stays) {
        std::vector<std::string> back;
        if (!away_.empty()) {
            back.push_back(away_);
            away_.clear();
        }
        stays = principal == "P";
        if (!stays) {
            away_ = principal;
        }
        ++turns_[principal];
        return back;
    }
    void Print(const char* place, int turns) const {
        std::printf("%-8s", place);
        for (const char* name : kPrincipals) {
            const auto it = turns_.find(name);
            const int count = it == turns_.end() ? 0 : it->second;
            std::printf("  %s %4d (%5.1f %%)", name, count, 100.0 * count / turns);
        }
        const auto p = turns_.find("P");
        const double share = p == turns_.end() ? 0 : 100.0 * p->second / turns;
        std::printf("  P's share %5.1f %% (goal >= 30 %%)%s\n", share,
                    share >= 30 ? "" : "  MISSED");
    }

  private:
    std::string away_;
    std::map<std::string, int> turns_;
};

void loop_turns(int turns) {
    constexpr int64_t kTurnNs = 50000;
    Pattern pattern;
    uint64_t serial = 0;
#ifdef QB_TURN_KEEPER
    // The loop's slice is its head start (500 us); anonymous newcomers.
    TurnQueue<uint64_t> ready(500000, {{1, 3}, {3, 3}, {3, -1}, {1, -1}});
    for (const char* name : kPrincipals) {
        ready.Push(name, ++serial, 1);
    }
    ready.Push("P", ++serial, 1);
    for (int i = 0; i < turns; ++i) {
        std::string principal;
        uint64_t item = 0;
        if (!ready.StartTurn(principal) || !ready.PopOf(principal, item)) {
            break;
        }
        bool stays = false;
        const std::vector<std::string> back = pattern.After(principal, stays);
        if (stays) {
            ready.Push(principal, ++serial, 1);
        }
        ready.EndTurn(principal, kTurnNs);
        for (const std::string& name : back) {
            ready.Push(name, ++serial, 1);
        }
    }
#else
    ReadyTurns ready(500000);
    for (const char* name : kPrincipals) {
        ready.Push(++serial, name, ReadyTurns::kAnonymous);
    }
    ready.Push(++serial, "P", ReadyTurns::kAnonymous);
    for (int i = 0; i < turns; ++i) {
        std::string principal;
        uint64_t item = 0;
        if (!ready.StartTurn(ReadyTurns::kAnonymous, principal) || !ready.PopOf(principal, item)) {
            break;
        }
        bool stays = false;
        const std::vector<std::string> back = pattern.After(principal, stays);
        if (stays) {
            ready.Push(++serial, principal, ReadyTurns::kAnonymous);
        }
        ready.EndTurn(principal, kTurnNs);
        for (const std::string& name : back) {
            ready.Push(++serial, name, ReadyTurns::kAnonymous);
        }
    }
#endif
    pattern.Print("loop", turns);
}

void queue_turns(int turns) {
    Pattern pattern;
    FairQueue<int> queue(4, 1);
    uint64_t id = 0;
    auto push = [&queue, &id](const std::string& key) {
        int item = static_cast<int>(++id);
        queue.Push(key, false, 0, id, item, 0);
    };
    for (const char* name : kPrincipals) {
        push(name);
    }
    push("P");
    for (int i = 0; i < turns; ++i) {
        FairQueue<int>::Taken taken;
        if (!queue.Take(taken)) {
            break;
        }
        bool stays = false;
        const std::vector<std::string> back = pattern.After(taken.key, stays);
        queue.Done(taken.key, 0);
        if (stays) {
            push(taken.key);
        }
        for (const std::string& name : back) {
            push(name);
        }
    }
    queue.Stop();
    pattern.Print("queue", turns);
}

void waiter_turns(int turns) {
    Pattern pattern;
#ifdef QB_TURN_KEEPER
    TurnQueue<std::string> waiters(1);
#else
    WaiterTurns<std::string> waiters;
#endif
    auto push = [&waiters](const std::string& name) {
#ifdef QB_TURN_KEEPER
        waiters.Push(name, name);
#else
        waiters.Push(name, name);
#endif
    };
    for (const char* name : kPrincipals) {
        push(name);
    }
    push("P");
    for (int i = 0; i < turns && !waiters.Empty(); ++i) {
        const std::string principal = waiters.Pop();
        bool stays = false;
        const std::vector<std::string> back = pattern.After(principal, stays);
        if (stays) {
            push(principal);
        }
        for (const std::string& name : back) {
            push(name);
        }
    }
    pattern.Print("waiters", turns);
}

}  // namespace

int main(int argc, char** argv) {
    const int turns = argc > 1 ? std::atoi(argv[1]) : 1000;
    loop_turns(turns);
    queue_turns(turns);
    waiter_turns(turns);
    return 0;
}
