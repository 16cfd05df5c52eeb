#include "net/connection_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

// One step on a table whose connection with serial s is held by loop s % 2:
// add, remove, mark as carrying a session (or not), release a taken one, or
// choose (on loop `only`, or any with -1; older than `serial`, or any with
// 0): one of `chosen` (empty: none may go; two: either, when they tie).
struct TableStep {
    enum { kAdd, kRemove, kSession, kAnonymous, kRelease, kChoose } what;
    const char* address;
    uint64_t serial;
    int only;
    std::vector<uint64_t> chosen;
};

int table_loop_of(uint64_t serial) {
    return static_cast<int>(serial % 2);
}

TEST(ConnectionTable, ChoosesTheOldestAnonymousOfTheAddressWithTheMostAndSessionsLast) {
    using S = TableStep;
    const std::vector<TableStep> steps = {
        {S::kChoose, "", 0, -1, {}},  // empty
        {S::kAdd, "10.0.0.1", 2, 0, {}},
        {S::kAdd, "10.0.0.2", 3, 0, {}},
        {S::kAdd, "10.0.0.2", 4, 0, {}},
        {S::kAdd, "10.0.0.2", 5, 0, {}},
        {S::kChoose, "", 3, -1, {2}},  // older than 3: 10.0.0.2's are not
        {S::kRelease, "10.0.0.1", 2, 0, {}},
        {S::kChoose, "", 0, -1, {3}},  // 10.0.0.2 holds the most
        {S::kChoose, "", 0, -1, {4}},  // 3 is taken
        {S::kRelease, "10.0.0.2", 4, 0, {}},
        {S::kChoose, "", 0, -1, {4}},  // chosen again once released
        // 10.0.0.1 and 10.0.0.2 hold one each that is not taken: the older.
        {S::kChoose, "", 0, -1, {2}},
        {S::kRemove, "10.0.0.2", 3, 0, {}},
        {S::kRemove, "10.0.0.2", 4, 0, {}},
        {S::kRemove, "10.0.0.1", 2, 0, {}},
        // 5 is left, anonymous; three sessions of another address.
        {S::kAdd, "10.0.0.3", 6, 0, {}},
        {S::kAdd, "10.0.0.3", 7, 0, {}},
        {S::kAdd, "10.0.0.3", 8, 0, {}},
        {S::kSession, "10.0.0.3", 6, 0, {}},
        {S::kSession, "10.0.0.3", 7, 0, {}},
        {S::kSession, "10.0.0.3", 8, 0, {}},
        {S::kChoose, "", 0, 0, {}},  // 5 is on loop 1
        {S::kChoose, "", 0, -1, {5}},
        // 5 is taken and still anonymous: no session goes meanwhile.
        {S::kChoose, "", 0, -1, {}},
        {S::kSession, "10.0.0.2", 5, 0, {}},  // it logged in before it went
        {S::kRelease, "10.0.0.2", 5, 0, {}},
        // Sessions alone: the address holding the most, on the loop asked.
        {S::kChoose, "", 0, 1, {7}},
        {S::kChoose, "", 0, -1, {6}},
        {S::kAnonymous, "10.0.0.3", 8, 0, {}},  // a request without a session
        {S::kChoose, "", 0, -1, {8}},
        {S::kRemove, "10.0.0.3", 8, 0, {}},
        {S::kRemove, "10.0.0.3", 6, 0, {}},
        {S::kRemove, "10.0.0.3", 7, 0, {}},
        {S::kChoose, "", 0, -1, {5}},
        {S::kRemove, "10.0.0.2", 5, 0, {}},
        {S::kChoose, "", 0, -1, {}},
    };
    ConnectionTable table;
    std::vector<uint64_t> taken;
    for (size_t i = 0; i < steps.size(); ++i) {
        const TableStep& step = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        switch (step.what) {
            case S::kAdd:
                table.Add(step.address, step.serial, table_loop_of(step.serial));
                continue;
            case S::kRemove:
                table.Remove(step.address, step.serial);
                taken.erase(std::remove(taken.begin(), taken.end(), step.serial), taken.end());
                continue;
            case S::kSession:
            case S::kAnonymous:
                table.SetSession(step.address, step.serial, step.what == S::kSession);
                continue;
            case S::kRelease:
                table.Release(step.address, step.serial);
                taken.erase(std::remove(taken.begin(), taken.end(), step.serial), taken.end());
                continue;
            case S::kChoose:
                break;
        }
        uint64_t serial = 0;
        int loop = -1;
        const uint64_t before = step.serial != 0 ? step.serial : UINT64_MAX;
        ASSERT_EQ(table.Choose(step.only, before, serial, loop), !step.chosen.empty());
        if (!step.chosen.empty()) {
            EXPECT_NE(std::find(step.chosen.begin(), step.chosen.end(), serial), step.chosen.end())
                << serial;
            EXPECT_EQ(std::count(taken.begin(), taken.end(), serial), 0);
            EXPECT_EQ(loop, table_loop_of(serial));
            taken.push_back(serial);
        }
    }
    EXPECT_EQ(table.Size(), 0u);
}

}  // namespace
