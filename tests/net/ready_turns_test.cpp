#include "net/ready_turns.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

std::vector<uint64_t> pop_all(ReadyTurns& turns) {
    std::vector<uint64_t> order;
    uint64_t serial = 0;
    while (turns.Pop(serial)) {
        order.push_back(serial);
    }
    return order;
}

// A flood of one address's connections goes in turn with each other
// address's, whoever came first; within an address, in the order they came.
TEST(ReadyTurns, AddressesTakeTurnsWhateverTheirConnections) {
    ReadyTurns turns;
    for (uint64_t serial = 1; serial <= 5; ++serial) {
        turns.Push(serial, "10.0.0.1");
    }
    turns.Push(6, "10.0.0.2");
    turns.Push(7, "10.0.0.3");
    turns.Push(8, "10.0.0.2");
    EXPECT_EQ(turns.Size(), 8u);
    EXPECT_EQ(pop_all(turns), (std::vector<uint64_t>{1, 6, 7, 2, 8, 3, 4, 5}));
    EXPECT_TRUE(turns.Empty());
}

// An address whose connections ran out and come back goes behind those
// waiting; Clear forgets everything.
TEST(ReadyTurns, AnAddressComingBackGoesBehindAndClearForgets) {
    ReadyTurns turns;
    turns.Push(1, "a");
    turns.Push(2, "b");
    uint64_t serial = 0;
    ASSERT_TRUE(turns.Pop(serial));
    EXPECT_EQ(serial, 1u);
    turns.Push(3, "a");
    turns.Push(4, "c");
    EXPECT_EQ(pop_all(turns), (std::vector<uint64_t>{2, 3, 4}));
    turns.Push(5, "a");
    turns.Push(6, "b");
    turns.Clear();
    EXPECT_TRUE(turns.Empty());
    EXPECT_FALSE(turns.Pop(serial));
    turns.Push(7, "b");
    EXPECT_EQ(pop_all(turns), (std::vector<uint64_t>{7}));
}

}  // namespace
