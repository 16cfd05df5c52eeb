#include "net/ready_turns.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// One turn of each principal waiting in kind, one connection a turn: the
// serials in the order they went.
std::vector<uint64_t> one_each(ReadyTurns& turns, ReadyTurns::Class kind) {
    std::vector<uint64_t> order;
    std::string principal;
    for (size_t n = turns.Waiting(kind); n > 0 && turns.StartTurn(kind, principal); --n) {
        uint64_t serial = 0;
        if (turns.PopOf(principal, serial)) {
            order.push_back(serial);
        }
        turns.EndTurn(principal);
    }
    return order;
}

// A flood of one principal's connections goes in turn with each other
// principal's, whoever came first; within a principal, in the order they
// came; each class in its own order.
TEST(ReadyTurns, PrincipalsTakeTurnsWhateverTheirConnections) {
    ReadyTurns turns;
    for (uint64_t serial = 1; serial <= 5; ++serial) {
        turns.Push(serial, "a10.0.0.1", ReadyTurns::kAnonymous);
    }
    turns.Push(6, "a10.0.0.2", ReadyTurns::kAnonymous);
    turns.Push(7, "u1", ReadyTurns::kLoggedIn);
    turns.Push(8, "a10.0.0.2", ReadyTurns::kAnonymous);
    turns.Push(9, "u1", ReadyTurns::kLoggedIn);
    EXPECT_EQ(turns.Waiting(ReadyTurns::kAnonymous), 2u);
    EXPECT_EQ(turns.Waiting(ReadyTurns::kLoggedIn), 1u);
    EXPECT_EQ(one_each(turns, ReadyTurns::kAnonymous), (std::vector<uint64_t>{1, 6}));
    EXPECT_EQ(one_each(turns, ReadyTurns::kAnonymous), (std::vector<uint64_t>{2, 8}));
    EXPECT_EQ(one_each(turns, ReadyTurns::kLoggedIn), (std::vector<uint64_t>{7}));
    EXPECT_EQ(one_each(turns, ReadyTurns::kAnonymous), (std::vector<uint64_t>{3}));
    EXPECT_EQ(one_each(turns, ReadyTurns::kLoggedIn), (std::vector<uint64_t>{9}));
    EXPECT_EQ(one_each(turns, ReadyTurns::kAnonymous), (std::vector<uint64_t>{4}));
    EXPECT_EQ(one_each(turns, ReadyTurns::kAnonymous), (std::vector<uint64_t>{5}));
    EXPECT_TRUE(turns.Empty());
}

// A principal's connections that become ready during its turn are its turn's
// to take; one coming back after its turn goes behind those waiting; Clear
// forgets everything, a turn in progress too.
TEST(ReadyTurns, ReadyDuringItsTurnIsTakenThenAndClearForgets) {
    ReadyTurns turns;
    turns.Push(1, "a", ReadyTurns::kAnonymous);
    turns.Push(2, "b", ReadyTurns::kAnonymous);
    std::string principal;
    ASSERT_TRUE(turns.StartTurn(ReadyTurns::kAnonymous, principal));
    EXPECT_EQ(principal, "a");
    uint64_t serial = 0;
    ASSERT_TRUE(turns.PopOf(principal, serial));
    EXPECT_EQ(serial, 1u);
    turns.Push(3, "a", ReadyTurns::kAnonymous);  // it yielded: again in this turn
    EXPECT_EQ(turns.Waiting(ReadyTurns::kAnonymous), 1u);
    ASSERT_TRUE(turns.PopOf(principal, serial));
    EXPECT_EQ(serial, 3u);
    EXPECT_FALSE(turns.PopOf(principal, serial));
    turns.EndTurn(principal);
    turns.Push(4, "a", ReadyTurns::kAnonymous);
    EXPECT_EQ(one_each(turns, ReadyTurns::kAnonymous), (std::vector<uint64_t>{2, 4}));
    turns.Push(5, "a", ReadyTurns::kAnonymous);
    ASSERT_TRUE(turns.StartTurn(ReadyTurns::kAnonymous, principal));
    turns.Push(6, "b", ReadyTurns::kAnonymous);
    turns.Clear();
    turns.EndTurn(principal);
    EXPECT_TRUE(turns.Empty());
    EXPECT_EQ(turns.Waiting(ReadyTurns::kAnonymous), 0u);
    turns.Push(7, "b", ReadyTurns::kAnonymous);
    EXPECT_EQ(one_each(turns, ReadyTurns::kAnonymous), (std::vector<uint64_t>{7}));
}

}  // namespace
