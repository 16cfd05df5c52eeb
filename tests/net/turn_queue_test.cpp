#include "net/turn_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// One turn of each principal, one item a turn, each costing 1: the items in
// the order they went.
std::vector<uint64_t> one_each(TurnQueue<uint64_t>& turns, size_t principals) {
    std::vector<uint64_t> order;
    std::string principal;
    for (size_t n = principals; n > 0 && turns.StartTurn(principal); --n) {
        uint64_t item = 0;
        if (turns.PopOf(principal, item)) {
            order.push_back(item);
        }
        turns.EndTurn(principal, 1);
    }
    return order;
}

// A flood of one principal's items goes in turn with each other
// principal's, whoever came first; within a principal, in the order they
// came.
TEST(TurnQueue, PrincipalsTakeTurnsWhateverTheirItems) {
    TurnQueue<uint64_t> turns(1);
    for (uint64_t item = 1; item <= 5; ++item) {
        turns.Push("a", item);
    }
    turns.Push("b", 6);
    turns.Push("c", 7);
    turns.Push("b", 8);
    EXPECT_EQ(turns.Size(), 8u);
    EXPECT_EQ(turns.Principals(), 3u);
    EXPECT_EQ(one_each(turns, 3), (std::vector<uint64_t>{1, 6, 7}));
    EXPECT_EQ(one_each(turns, 2), (std::vector<uint64_t>{2, 8}));
    EXPECT_EQ(one_each(turns, 1), (std::vector<uint64_t>{3}));
    EXPECT_EQ(turns.Pop(), 4u);
    EXPECT_EQ(turns.Pop(), 5u);
    EXPECT_TRUE(turns.Empty());
}

// A principal's items that come during its turn are its turn's to take;
// one coming back after its turn goes behind those waiting; Clear forgets
// everything, a turn in progress too.
TEST(TurnQueue, ReadyDuringItsTurnIsTakenThenAndClearForgets) {
    TurnQueue<uint64_t> turns(1);
    turns.Push("a", 1);
    turns.Push("b", 2);
    std::string principal;
    ASSERT_TRUE(turns.StartTurn(principal));
    EXPECT_EQ(principal, "a");
    uint64_t item = 0;
    ASSERT_TRUE(turns.PopOf(principal, item));
    EXPECT_EQ(item, 1u);
    turns.Push("a", 3);  // it yielded: again in this turn
    ASSERT_TRUE(turns.PopOf(principal, item));
    EXPECT_EQ(item, 3u);
    EXPECT_FALSE(turns.PopOf(principal, item));
    turns.EndTurn(principal, 1);
    turns.Push("a", 4);
    EXPECT_EQ(one_each(turns, 2), (std::vector<uint64_t>{2, 4}));
    turns.Push("a", 5);
    ASSERT_TRUE(turns.StartTurn(principal));
    turns.Push("b", 6);
    turns.Clear();
    turns.EndTurn(principal, 1);
    EXPECT_TRUE(turns.Empty());
    turns.Push("b", 7);
    EXPECT_EQ(one_each(turns, 1), (std::vector<uint64_t>{7}));
}

}  // namespace
