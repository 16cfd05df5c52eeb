#include "net/connection_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

// One step on a table whose connection with serial s is held by loop s % 2:
// add (from address), remove, name a session of user on it, mark it
// closing, release a taken one, or choose (older than `serial`, or any with
// 0): `chosen` (0: none may go).
struct TableStep {
    enum { kAdd, kRemove, kUser, kClosing, kRelease, kChoose } what;
    uint64_t serial;
    const char* address;
    int64_t user;
    uint64_t chosen;
};

int table_loop_of(uint64_t serial) {
    return static_cast<int>(serial % 2);
}

TEST(ConnectionTable, ChoosesClosingOnesFirstThenTheOldestOfThePrincipalHoldingTheMost) {
    using S = TableStep;
    const std::vector<TableStep> steps = {
        {S::kChoose, 0, "", -1, 0},  // empty
        {S::kAdd, 2, "10.0.0.1", -1, 0},
        {S::kAdd, 3, "10.0.0.2", -1, 0},
        {S::kAdd, 4, "10.0.0.2", -1, 0},
        {S::kAdd, 5, "10.0.0.2", -1, 0},
        {S::kChoose, 3, "", -1, 2},  // older than 3: 10.0.0.2's are not
        {S::kRelease, 2, "", -1, 0},
        {S::kChoose, 0, "", -1, 3},  // 10.0.0.2 holds the most
        {S::kChoose, 0, "", -1, 4},  // 3 is taken: 10.0.0.2 still holds two
        {S::kRelease, 4, "", -1, 0},
        {S::kChoose, 0, "", -1, 4},  // chosen again once released
        // 10.0.0.1 and 10.0.0.2 hold one each that is not taken: the older.
        {S::kChoose, 0, "", -1, 2},
        {S::kRemove, 3, "", -1, 0},
        {S::kRemove, 4, "", -1, 0},
        {S::kRemove, 2, "", -1, 0},
        // 5 is left, anonymous. User 7 logs in over three addresses: its
        // connections count together, and go before 10.0.0.2's one.
        {S::kAdd, 6, "10.0.0.3", -1, 0},
        {S::kAdd, 7, "10.0.0.4", -1, 0},
        {S::kAdd, 8, "10.0.0.5", -1, 0},
        {S::kUser, 6, "", 7, 0},
        {S::kUser, 7, "", 7, 0},
        {S::kUser, 8, "", 7, 0},
        {S::kChoose, 0, "", -1, 6},
        {S::kChoose, 0, "", -1, 7},
        // One each that is not taken: 5 is the older, anonymous or not.
        {S::kChoose, 0, "", -1, 5},
        {S::kRelease, 5, "", -1, 0},
        // A newcomer from 10.0.0.2 still logging in is one of its address:
        // with the user's one, its address holds two.
        {S::kAdd, 9, "10.0.0.2", -1, 0},
        {S::kChoose, 0, "", -1, 5},
        {S::kRelease, 5, "", -1, 0},
        // Once a session names it, it counts for its user.
        {S::kUser, 9, "", 7, 0},
        {S::kChoose, 0, "", -1, 8},
        // A closing connection goes first, whoever holds the most.
        {S::kAdd, 10, "10.0.0.6", -1, 0},
        {S::kClosing, 10, "", -1, 0},
        {S::kChoose, 0, "", -1, 10},
        {S::kRemove, 10, "", -1, 0},
        {S::kRemove, 6, "", -1, 0},
        {S::kRemove, 7, "", -1, 0},
        {S::kRemove, 8, "", -1, 0},
        {S::kChoose, 0, "", -1, 5},  // 9 is the younger of the two left
        {S::kChoose, 0, "", -1, 9},
        {S::kChoose, 0, "", -1, 0},  // both taken
        {S::kRemove, 5, "", -1, 0},
        {S::kRemove, 9, "", -1, 0},
    };
    ConnectionTable table;
    std::vector<uint64_t> taken;
    for (size_t i = 0; i < steps.size(); ++i) {
        const TableStep& step = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        switch (step.what) {
            case S::kAdd:
                table.Add(step.serial, step.address, table_loop_of(step.serial));
                continue;
            case S::kRemove:
                table.Remove(step.serial);
                taken.erase(std::remove(taken.begin(), taken.end(), step.serial), taken.end());
                continue;
            case S::kUser:
                table.SetUser(step.serial, step.user);
                continue;
            case S::kClosing:
                table.SetClosing(step.serial);
                continue;
            case S::kRelease:
                table.Release(step.serial);
                taken.erase(std::remove(taken.begin(), taken.end(), step.serial), taken.end());
                continue;
            case S::kChoose:
                break;
        }
        uint64_t serial = 0;
        int loop = -1;
        const uint64_t before = step.serial != 0 ? step.serial : UINT64_MAX;
        ASSERT_EQ(table.Choose(before, serial, loop), step.chosen != 0);
        if (step.chosen != 0) {
            EXPECT_EQ(serial, step.chosen);
            EXPECT_EQ(std::count(taken.begin(), taken.end(), serial), 0);
            EXPECT_EQ(loop, table_loop_of(serial));
            taken.push_back(serial);
        }
        EXPECT_EQ(table.Taken(), taken.size());
    }
    EXPECT_EQ(table.Size(), 0u);
}

}  // namespace
