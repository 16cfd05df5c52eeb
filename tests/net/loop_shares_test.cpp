#include "net/loop_shares.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using Class = ReadyTurns::Class;

// Runs turns of fixed lengths: each class that is ready takes cost
// nanoseconds a turn. The classes the turns went to, by name.
std::map<Class, int> run(LoopShares& shares, const std::vector<Class>& ready_classes,
                         const std::map<Class, int64_t>& cost, int turns) {
    bool ready[ReadyTurns::kClasses] = {};
    for (Class kind : ready_classes) {
        ready[kind] = true;
    }
    std::map<Class, int> taken;
    for (int i = 0; i < turns; ++i) {
        Class next = ReadyTurns::kLoggedIn;
        EXPECT_TRUE(shares.Pick(ready, next));
        ++taken[next];
        shares.Spent(next, cost.at(next));
    }
    return taken;
}

// Logged-in work takes three quarters of the time at most while anonymous
// work is ready, however short the anonymous turns are; refused
// connections a quarter of the anonymous time while newcomers are ready;
// a class that was idle banks nothing; on equal terms logged-in work goes
// first, for a turn.
TEST(LoopShares, SharesTheTimeByClassNotByTurns) {
    constexpr Class kL = ReadyTurns::kLoggedIn;
    constexpr Class kA = ReadyTurns::kAnonymous;
    constexpr Class kR = ReadyTurns::kRefused;
    LoopShares shares;
    // Anonymous turns ten times shorter than logged-in ones: they get ten
    // times the turns, for a quarter of the time.
    std::map<Class, int> taken = run(shares, {kL, kA}, {{kL, 500}, {kA, 50}}, 1300);
    EXPECT_NEAR(taken[kA] * 50.0 / (taken[kA] * 50.0 + taken[kL] * 500.0), 0.25, 0.01);
    // The same with turns of equal length: one anonymous for three.
    shares = LoopShares();
    taken = run(shares, {kL, kA}, {{kL, 500}, {kA, 500}}, 400);
    EXPECT_NEAR(taken[kA], 100, 2);
    // Newcomers against refused connections, logged-in work beside them.
    shares = LoopShares();
    taken = run(shares, {kL, kA, kR}, {{kL, 500}, {kA, 500}, {kR, 500}}, 1600);
    EXPECT_NEAR(taken[kL], 1200, 4);
    EXPECT_NEAR(taken[kA], 300, 4);
    EXPECT_NEAR(taken[kR], 100, 4);
    // Alone, a class takes every turn and banks nothing: refused work, back,
    // gets its turn after one logged-in turn.
    taken = run(shares, {kL}, {{kL, 500}}, 50);
    EXPECT_EQ(taken[kL], 50);
    bool ready[ReadyTurns::kClasses] = {};
    ready[kL] = ready[kR] = true;
    Class next = kR;
    ASSERT_TRUE(shares.Pick(ready, next));
    EXPECT_EQ(next, kL);
    shares.Spent(next, 500);
    ASSERT_TRUE(shares.Pick(ready, next));
    EXPECT_EQ(next, kR);
    shares.Spent(next, 100);
    ASSERT_TRUE(shares.Pick(ready, next));
    EXPECT_EQ(next, kR) << "a quarter of the time is the refused work's";
    bool none[ReadyTurns::kClasses] = {};
    EXPECT_FALSE(shares.Pick(none, next));
}

}  // namespace
