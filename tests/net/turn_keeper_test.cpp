#include "net/turn_keeper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

// One principal of a case: when it first has work, what each of its turns
// costs, and how it comes and goes.
struct Actor {
    const char* name;
    int kind = 0;
    int weight = 1;
    int64_t cost = 1;
    // Turns given to others during which it is away after each of its own
    // (0: it keeps work ready; -1: it leaves after its first turn for good).
    int away = 0;
    int joins_at = 0;  // the turn before which it first has work
};

struct ShareCase {
    const char* name;
    int64_t head_start;
    std::vector<TurnKeeper::Share> shares;
    std::vector<Actor> actors;
    int turns;
    // By principal: the least and most of the time given (the sum of the
    // costs of its turns), as parts of all the time given.
    std::map<std::string, std::pair<double, double>> time_share;
};

// Runs a case: each turn goes to the keeper's next principal, costs its
// actor's cost, and the actor leaves or stays as its pattern says. The time
// given to each principal.
std::map<std::string, int64_t> run_share_case(const ShareCase& c, int64_t& total) {
    TurnKeeper keeper(c.head_start, c.shares);
    std::map<std::string, int> back_at;  // an away actor's return, by turn
    std::map<std::string, int64_t> given;
    total = 0;
    for (int turn = 0; turn < c.turns; ++turn) {
        for (const Actor& a : c.actors) {
            const auto away = back_at.find(a.name);
            const bool joins = turn == a.joins_at && away == back_at.end();
            if (joins || (away != back_at.end() && away->second == turn)) {
                keeper.Ready(a.name, a.kind, a.weight);
            }
        }
        const std::string* next = keeper.Next();
        if (next == nullptr) {
            continue;
        }
        const std::string name = *next;
        const Actor* actor = nullptr;
        for (const Actor& a : c.actors) {
            actor = name == a.name ? &a : actor;
        }
        EXPECT_NE(actor, nullptr) << c.name;
        if (actor == nullptr) {
            break;
        }
        keeper.Served(name, actor->cost, actor->away == 0);
        given[name] += actor->cost;
        total += actor->cost;
        if (actor->away > 0) {
            back_at[name] = turn + 1 + actor->away;
        } else if (actor->away < 0) {
            back_at[name] = -1;  // never
        }
    }
    return given;
}

// The cases of the test below.
const std::vector<TurnShare> kOneClass = {TurnShare{}};
const std::vector<TurnShare> kLoopClasses = {TurnShare{1, 3}, TurnShare{3, 3}, TurnShare{3, -1},
                                             TurnShare{1, -1}};
const ShareCase kShareCases[] = {
    {"P keeps waiting while A and B take turns coming and going (a lock's hand-offs)",
     1,
     kOneClass,
     {{"P"}, {"A", 0, 1, 1, 1}, {"B", 0, 1, 1, 1}},
     999,
     {{"P", {0.33, 0.34}}, {"A", {0.33, 0.34}}, {"B", {0.33, 0.34}}}},
    {"the same with a head start of a slice of 500 units, turns of 50 (a loop)",
     500,
     kOneClass,
     {{"P", 0, 1, 50}, {"A", 0, 1, 50, 1}, {"B", 0, 1, 50, 1}},
     3000,
     {{"P", {0.32, 0.35}}, {"A", {0.32, 0.35}}, {"B", {0.32, 0.35}}}},
    {"A and B away for two turns each: P gets what they leave",
     1,
     kOneClass,
     {{"P"}, {"A", 0, 1, 1, 2}, {"B", 0, 1, 1, 2}},
     999,
     {{"P", {0.33, 0.34}}, {"A", {0.33, 0.34}}, {"B", {0.33, 0.34}}}},
    {"time, not turns: a principal with turns ten times as long gets no more time",
     1,
     kOneClass,
     {{"short", 0, 1, 10}, {"long", 0, 1, 100}},
     2200,
     {{"short", {0.49, 0.51}}, {"long", {0.49, 0.51}}}},
    {"a latecomer gets its share from when it comes, and no credit for before",
     1,
     kOneClass,
     {{"early"}, {"late", 0, 1, 1, 0, 500}},
     1000,
     {{"early", {0.74, 0.76}}, {"late", {0.24, 0.26}}}},
    {"weights: a principal of weight 2 gets twice the time of one of weight 1",
     1,
     kOneClass,
     {{"two", 0, 2}, {"one", 0, 1}},
     900,
     {{"two", {0.66, 0.67}}, {"one", {0.33, 0.34}}}},
    {"classes 3:1 by time, whatever the principals in each",
     1,
     {TurnShare{1, -1}, TurnShare{3, -1}},
     {{"anon1", 0, 1, 4},
      {"anon2", 0, 1, 4},
      {"user1", 1, 1, 2},
      {"user2", 1, 1, 2},
      {"user3", 1, 1, 2}},
     4000,
     {{"anon1", {0.12, 0.13}},
      {"anon2", {0.12, 0.13}},
      {"user1", {0.24, 0.26}},
      {"user2", {0.24, 0.26}},
      {"user3", {0.24, 0.26}}}},
    {"the loop's classes: logged-in 3:1 against anonymous, newcomers 3:1 against refused",
     1,
     kLoopClasses,
     {{"refused", 0}, {"newcomer", 1}, {"user", 2}},
     1600,
     {{"user", {0.74, 0.76}}, {"newcomer", {0.18, 0.19}}, {"refused", {0.06, 0.07}}}},
    {"refused work alone beside logged-in work gets the whole anonymous quarter",
     1,
     kLoopClasses,
     {{"refused", 0}, {"user", 2}},
     1600,
     {{"user", {0.74, 0.76}}, {"refused", {0.24, 0.26}}}},
    {"a class that comes and goes owes nothing for its past: it goes next each time it comes",
     1,
     {TurnShare{1, -1}, TurnShare{3, -1}},
     {{"anon", 0, 1, 1, 1}, {"user1", 1}, {"user2", 1}},
     4000,
     {{"anon", {0.49, 0.51}}, {"user1", {0.24, 0.26}}, {"user2", {0.24, 0.26}}}},
    {"... while one that stays ready gets its share, and a principal that comes and goes in it "
     "gains nothing on one that keeps waiting",
     1,
     {TurnShare{1, -1}, TurnShare{3, -1}},
     {{"P"}, {"A", 0, 1, 1, 1}, {"B", 0, 1, 1, 1}, {"user1", 1}, {"user2", 1}},
     4000,
     {{"P", {0.08, 0.09}},
      {"A", {0.08, 0.09}},
      {"B", {0.08, 0.09}},
      {"user1", {0.37, 0.38}},
      {"user2", {0.37, 0.38}}}},
};

// What each principal gets of the time, whoever keeps work ready and
// whoever comes and goes: P, which keeps waiting, gets its share beside A
// and B, which leave after each turn and come back while the other is
// served; classes and weights share the time by weight, counted by its
// cost, not by turns.
TEST(TurnKeeper, EachPrincipalGetsItsShareWhoeverComesAndGoes) {
    for (const ShareCase& c : kShareCases) {
        int64_t total = 0;
        const std::map<std::string, int64_t> given = run_share_case(c, total);
        ASSERT_GT(total, 0) << c.name;
        for (const auto& [name, range] : c.time_share) {
            const auto it = given.find(name);
            const double share = it == given.end() ? 0 : static_cast<double>(it->second) / total;
            EXPECT_GE(share, range.first) << c.name << ": " << name;
            EXPECT_LE(share, range.second) << c.name << ": " << name;
        }
    }
}

// The next turns of a keeper, each costing cost and leaving its principal
// ready.
std::vector<std::string> next_turns(TurnKeeper& keeper, int count, int64_t cost = 1) {
    std::vector<std::string> order;
    for (int i = 0; i < count && keeper.Next() != nullptr; ++i) {
        order.push_back(*keeper.Next());
        keeper.Served(order.back(), cost, true);
    }
    return order;
}

// Who goes next, step by step: a newcomer goes before those that keep work
// ready, by its head start; one that leaves after its turn and comes back
// gets the turns it would have had by staying, no more; the one that became
// ready first goes first between equals.
TEST(TurnKeeper, ANewcomerGoesNextAndOneThatComesBackGainsNothing) {
    // stays: after its first turn "new" keeps work ready; else it leaves and
    // comes back before the next turn, or unserved (leaves_unserved).
    enum Way { kStays, kComesBack, kLeavesUnserved };
    std::vector<std::vector<std::string>> orders;
    for (Way way : {kStays, kComesBack, kLeavesUnserved}) {
        TurnKeeper keeper(1);
        keeper.Ready("a");
        keeper.Ready("b");
        EXPECT_EQ(next_turns(keeper, 4), (std::vector<std::string>{"a", "b", "a", "b"}));
        keeper.Ready("new");
        ASSERT_NE(keeper.Next(), nullptr);
        EXPECT_EQ(*keeper.Next(), "new") << "a newcomer goes next";
        keeper.Served("new", 1, way == kStays);
        if (way != kStays) {
            keeper.Ready("new");
        }
        if (way == kLeavesUnserved) {
            keeper.Leave("new");
            EXPECT_FALSE(keeper.IsReady("new"));
            keeper.Ready("new");
        }
        EXPECT_EQ(keeper.ReadyCount(), 3u);
        orders.push_back(next_turns(keeper, 9));
    }
    // Its head start is one turn: one more, then it takes turns with the
    // others, behind those that were ready before it.
    const std::vector<std::string> fair = {"new", "a", "b", "new", "a", "b", "new", "a", "b"};
    EXPECT_EQ(orders[0], fair);
    EXPECT_EQ(orders[1], fair) << "coming back gained something";
    EXPECT_EQ(orders[2], fair) << "leaving unserved gained something";
    // A long turn puts its principal behind by its cost.
    TurnKeeper keeper(1);
    keeper.Ready("long");
    keeper.Ready("short");
    keeper.Served("long", 10, true);
    const std::vector<std::string> after = next_turns(keeper, 11);
    EXPECT_EQ(std::count(after.begin(), after.end(), "short"), 10);
}

// A place that knows a turn's cost only at its end charges a slice ahead
// and corrects it. A principal that comes with two short requests, one
// after the other, has both served before those that keep work ready; charged
// whole slices, its second waits behind them. A turn that ran over puts its
// principal behind by what it used.
TEST(TurnKeeper, ATurnChargedAheadCostsWhatItUsedOnceCorrected) {
    constexpr int64_t kSlice = 10;
    for (const bool corrected : {true, false}) {
        TurnKeeper keeper(kSlice);
        keeper.Ready("a");
        keeper.Ready("b");
        next_turns(keeper, 2, kSlice);
        int waited = 0;  // others' turns between its two, over the rounds
        for (int round = 0; round < 6; ++round) {
            keeper.Ready("short");
            for (int served = 0; served < 2;) {
                const std::string next = *keeper.Next();
                const bool stays = next != "short";
                keeper.Served(next, kSlice, stays);
                if (stays) {
                    waited += served;
                    continue;
                }
                if (corrected) {
                    keeper.Correct(next, 1 - kSlice);
                }
                if (++served == 1) {
                    keeper.Ready("short");  // its second request
                }
            }
            next_turns(keeper, 2, kSlice);  // the others go on
        }
        if (corrected) {
            EXPECT_EQ(waited, 0);
        } else {
            EXPECT_GT(waited, 0) << "charged whole slices, its second waits behind the others";
        }
    }
    TurnKeeper keeper(kSlice);
    keeper.Ready("long");
    keeper.Ready("other");
    keeper.Served("long", kSlice, true);
    keeper.Correct("long", 2 * kSlice);  // it used three slices
    EXPECT_EQ(next_turns(keeper, 4, kSlice),
              (std::vector<std::string>{"other", "other", "other", "long"}));
    // A principal forgotten is not corrected; nothing breaks.
    keeper.Correct("nobody", -kSlice);
    EXPECT_EQ(keeper.Known(), 2u);
}

// A principal served out of turn while it is due gets at most its head
// start (one slice) ahead of the next, in its class and in the classes'
// group; then it waits for the next's turn again.
TEST(TurnKeeper, OneDueOutOfTurnGoesNoFurtherAheadThanAHeadStart) {
    constexpr int64_t kSlice = 10;
    const struct {
        const char* name;
        std::vector<TurnShare> shares;
        int kind;  // the class of "out", "next" being in class 0
        int out_of_turn;
    } cases[] = {
        {"one class", kOneClass, 0, 2},
        // Logged-in (3) against anonymous (1): its class's lead is bounded
        // too, a third of a slice a turn.
        {"another class", {TurnShare{1, -1}, TurnShare{3, -1}}, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TurnKeeper keeper(kSlice, c.shares);
        keeper.Ready("next");
        keeper.Ready("out", c.kind);
        EXPECT_FALSE(keeper.Due("nobody"));
        int served = 0;
        while (keeper.Due("out") && served < 10) {
            keeper.Served("out", kSlice, true);
            ++served;
        }
        EXPECT_EQ(served, c.out_of_turn);
        EXPECT_TRUE(keeper.Due(*keeper.Next()));
        EXPECT_EQ(*keeper.Next(), "next");
        keeper.Served("next", kSlice, true);
        EXPECT_TRUE(keeper.Due("out")) << "after the next's turn, due again";
    }
}

// A principal with nothing ready is remembered until the keeper's time
// passes its finish by its head start, then forgotten; the keeper forgets
// every principal on Clear and goes on.
TEST(TurnKeeper, RemembersAPrincipalUntilItsPastNoLongerBoundsIt) {
    TurnKeeper keeper(1);
    keeper.Ready("busy");
    keeper.Ready("gone");
    keeper.Served("busy", 1, true);
    keeper.Served("gone", 5, false);  // its finish is five turns ahead
    EXPECT_EQ(keeper.Known(), 2u);
    EXPECT_FALSE(keeper.IsReady("gone"));
    int turns = 0;
    while (keeper.Known() == 2 && turns < 100) {
        keeper.Served("busy", 1, true);
        ++turns;
    }
    // The time passes its finish (5) and its head start (1) after about
    // six of busy's turns.
    EXPECT_GE(turns, 4);
    EXPECT_LE(turns, 7);
    EXPECT_EQ(keeper.Known(), 1u);
    // Never served, a principal that leaves is forgotten at once.
    keeper.Ready("never");
    keeper.Leave("never");
    EXPECT_EQ(keeper.Known(), 1u);
    keeper.Clear();
    EXPECT_TRUE(keeper.Empty());
    EXPECT_EQ(keeper.Next(), nullptr);
    keeper.Ready("again");
    EXPECT_EQ(*keeper.Next(), "again");
}

}  // namespace
