#include "net/connection_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// One step on a table whose connection with serial s is held by loop s % 2:
// add (from address), arrive (from address: given a place, on its way to
// its loop), remove, name a session of user on it (a request that
// names none: -1), mark it closing, release a taken one, choose (older than
// `serial`, or any with 0): `chosen` (0: none may go), or check the places
// of an address (user -1) or of a user: `chosen` holds the count.
struct TableStep {
    enum { kAdd, kArrive, kRemove, kUser, kClosing, kRelease, kChoose, kPlaces } what;
    uint64_t serial;
    const char* address;
    int64_t user;
    uint64_t chosen;
};

int table_loop_of(uint64_t serial) {
    return static_cast<int>(serial % 2);
}

TEST(ConnectionTable, ChoosesClosingOnesFirstThenTheOldestOfAPrincipalHoldingTheMost) {
    using S = TableStep;
    const std::vector<TableStep> steps = {
        {S::kChoose, 0, "", -1, 0},  // empty
        {S::kAdd, 2, "10.0.0.1", -1, 0},
        {S::kAdd, 3, "10.0.0.2", -1, 0},
        {S::kAdd, 4, "10.0.0.2", -1, 0},
        {S::kAdd, 5, "10.0.0.2", -1, 0},
        // Older than 3: 10.0.0.2 holds the most, none of them older; the
        // smaller 10.0.0.1 gives up nothing for it.
        {S::kChoose, 3, "", -1, 0},
        {S::kChoose, 0, "", -1, 3},  // 10.0.0.2 holds the most
        // 3 is taken, but holds its place until its loop ends it.
        {S::kPlaces, 0, "10.0.0.2", -1, 3},
        {S::kChoose, 0, "", -1, 4},
        {S::kRelease, 4, "", -1, 0},
        {S::kChoose, 0, "", -1, 4},  // chosen again once released
        {S::kChoose, 0, "", -1, 5},
        // Every place of the biggest is about to come free: 10.0.0.1's
        // one stays.
        {S::kChoose, 0, "", -1, 0},
        {S::kRemove, 3, "", -1, 0},
        {S::kRemove, 4, "", -1, 0},
        {S::kPlaces, 0, "10.0.0.2", -1, 1},
        {S::kChoose, 0, "", -1, 2},  // a place each: the one that may go
        {S::kRelease, 2, "", -1, 0},
        {S::kRemove, 2, "", -1, 0},
        {S::kRemove, 5, "", -1, 0},
        // User 7 logs in over three addresses: its connections count
        // together, and go before 10.0.0.6's one.
        {S::kAdd, 6, "10.0.0.3", -1, 0},
        {S::kAdd, 7, "10.0.0.4", -1, 0},
        {S::kAdd, 8, "10.0.0.5", -1, 0},
        {S::kAdd, 9, "10.0.0.6", -1, 0},
        {S::kUser, 6, "", 7, 0},
        {S::kUser, 7, "", 7, 0},
        {S::kUser, 8, "", 7, 0},
        {S::kPlaces, 0, "", 7, 3},
        {S::kPlaces, 0, "10.0.0.3", -1, 0},
        {S::kChoose, 0, "", -1, 6},
        {S::kChoose, 0, "", -1, 7},
        {S::kChoose, 0, "", -1, 8},
        {S::kChoose, 0, "", -1, 0},  // all of the user's are taken
        {S::kRemove, 6, "", -1, 0},
        {S::kRemove, 7, "", -1, 0},
        {S::kRelease, 8, "", -1, 0},
        {S::kChoose, 0, "", -1, 8},  // a place each: the oldest, a user's or not
        {S::kRelease, 8, "", -1, 0},
        // A newcomer from 10.0.0.6 still logging in is one of its address:
        // the address holds two.
        {S::kAdd, 10, "10.0.0.6", -1, 0},
        {S::kChoose, 0, "", -1, 9},
        {S::kRelease, 9, "", -1, 0},
        // Once a session names it, it counts for its user.
        {S::kUser, 10, "", 7, 0},
        {S::kChoose, 0, "", -1, 8},
        {S::kRelease, 8, "", -1, 0},
        // A later request that names no live session: its address's again.
        {S::kUser, 10, "", -1, 0},
        {S::kPlaces, 0, "", 7, 1},
        {S::kPlaces, 0, "10.0.0.6", -1, 2},
        {S::kChoose, 0, "", -1, 9},
        // A closing connection goes first, whoever holds the most.
        {S::kAdd, 11, "10.0.0.7", -1, 0},
        {S::kClosing, 11, "", -1, 0},
        {S::kPlaces, 0, "10.0.0.7", -1, 0},
        {S::kChoose, 0, "", -1, 11},
        {S::kRemove, 11, "", -1, 0},
        // A taken one that starts to close holds no place any more: a place
        // each, and the user's is the oldest.
        {S::kClosing, 9, "", -1, 0},
        {S::kPlaces, 0, "10.0.0.6", -1, 1},
        {S::kChoose, 0, "", -1, 8},
        // 8 is taken and still holds its place; 10 may go.
        {S::kChoose, 0, "", -1, 10},
        {S::kChoose, 0, "", -1, 0},
        {S::kRemove, 8, "", -1, 0},
        {S::kRemove, 9, "", -1, 0},
        {S::kRemove, 10, "", -1, 0},
        // Newcomers on their way to their loops count for their address
        // before they may go: a logged-in user's connection and another
        // address's stay while a burst from the user's address arrives.
        {S::kAdd, 12, "10.0.0.8", -1, 0},
        {S::kUser, 12, "", 9, 0},
        {S::kAdd, 13, "10.0.0.9", -1, 0},
        {S::kArrive, 14, "10.0.0.8", -1, 0},
        {S::kArrive, 15, "10.0.0.8", -1, 0},
        {S::kPlaces, 0, "10.0.0.8", -1, 2},
        {S::kChoose, 0, "", -1, 0},
        {S::kAdd, 14, "10.0.0.8", -1, 0},  // held by its loop now
        {S::kChoose, 0, "", -1, 14},
        {S::kRemove, 15, "", -1, 0},  // dropped on its way
        {S::kPlaces, 0, "10.0.0.8", -1, 1},
        {S::kRemove, 12, "", -1, 0},
        {S::kRemove, 13, "", -1, 0},
        {S::kRemove, 14, "", -1, 0},
        {S::kChoose, 0, "", -1, 0},
    };
    ConnectionTable table;
    std::vector<uint64_t> taken;
    std::vector<uint64_t> arriving;
    auto drop = [](std::vector<uint64_t>& serials, uint64_t serial) {
        serials.erase(std::remove(serials.begin(), serials.end(), serial), serials.end());
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        const TableStep& step = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        switch (step.what) {
            case S::kAdd:
                table.Add(step.serial, step.address, table_loop_of(step.serial));
                drop(arriving, step.serial);
                continue;
            case S::kArrive:
                table.Arrive(step.serial, step.address, table_loop_of(step.serial));
                arriving.push_back(step.serial);
                continue;
            case S::kRemove:
                table.Remove(step.serial);
                drop(taken, step.serial);
                drop(arriving, step.serial);
                continue;
            case S::kUser:
                table.SetUser(step.serial, step.user);
                continue;
            case S::kClosing:
                table.SetClosing(step.serial);
                continue;
            case S::kRelease:
                table.Release(step.serial);
                drop(taken, step.serial);
                continue;
            case S::kPlaces:
                EXPECT_EQ(step.user >= 0 ? table.UserPlaces(step.user)
                                         : table.AddressPlaces(step.address),
                          step.chosen);
                continue;
            case S::kChoose:
                break;
        }
        uint64_t serial = 0;
        int loop = -1;
        const uint64_t before = step.serial != 0 ? step.serial : UINT64_MAX;
        bool soon = false;
        ASSERT_EQ(table.Choose(before, serial, loop, soon), step.chosen != 0);
        if (step.chosen == 0) {
            EXPECT_EQ(soon, !taken.empty() || !arriving.empty());
        } else {
            EXPECT_EQ(serial, step.chosen);
            EXPECT_EQ(std::count(taken.begin(), taken.end(), serial), 0);
            EXPECT_EQ(loop, table_loop_of(serial));
            taken.push_back(serial);
        }
        EXPECT_EQ(table.Taken(), taken.size());
        EXPECT_EQ(table.Arriving(), arriving.size());
    }
    EXPECT_EQ(table.Size(), 0u);
}

// The accepting role's use of the table, replayed on a schedule the test
// sets: a table of 32 places full with a logged-in user's idle connection
// and 31 of a flood from the user's own address, and 300 more of the flood
// arriving at two loops that both accept bursts of 64 at once, a newcomer
// of each in turn. A newcomer whose place is on its own loop is admitted at
// once (its place's holder ended first); one whose place is on the other
// loop waits in that loop's inbox until its next turn. A newcomer for which
// no place may go is kept, and its loop accepts no more this turn, while a
// place is about to come free; else it is refused. So newcomers take places
// of the other loop faster than the loops end them: the flood's places are
// all taken at times, and the user's connection must still never be chosen.
TEST(ConnectionTable, KeepsAUsersConnectionWhileAFloodFromItsAddressHoldsMorePlaces) {
    constexpr uint64_t kUserConnection = 1;
    constexpr int64_t kUser = 5;
    constexpr size_t kPlaces = 32;
    constexpr int kBurst = 64;
    const std::string address = "192.0.2.7";
    ConnectionTable table;
    table.Add(kUserConnection, address, 1);
    table.SetUser(kUserConnection, kUser);
    uint64_t next = 2;
    for (; table.Size() < kPlaces; ++next) {
        table.Add(next, address, static_cast<int>(next % 2));
    }
    struct Arrival {
        uint64_t serial;
        uint64_t evict;
    };
    struct Loop {
        std::vector<Arrival> inbox;
        uint64_t waiting = 0;  // a newcomer kept for a place; 0 none
    };
    Loop loops[2];
    size_t waits = 0;
    size_t refused = 0;
    // Places newcomer serial accepted by loop k: true unless kept.
    auto place = [&](int k, uint64_t serial) {
        uint64_t chosen = 0;
        int holder = -1;
        bool soon = false;
        if (!table.Choose(serial, chosen, holder, soon)) {
            if (soon) {
                ++waits;
                return false;
            }
            ++refused;
            return true;
        }
        EXPECT_NE(chosen, kUserConnection) << "newcomer " << serial;
        if (holder == k) {
            table.Remove(chosen);
            table.Add(serial, address, k);
        } else {
            loops[holder].inbox.push_back({serial, chosen});
        }
        return true;
    };
    int left = 300;
    while (left > 0 || loops[0].waiting != 0 || loops[1].waiting != 0) {
        for (int k = 0; k < 2; ++k) {
            for (const Arrival& arrival : loops[k].inbox) {
                table.Remove(arrival.evict);
                table.Add(arrival.serial, address, k);
            }
            loops[k].inbox.clear();
            if (loops[k].waiting != 0 && place(k, loops[k].waiting)) {
                loops[k].waiting = 0;
            }
        }
        for (int i = 0; i < kBurst; ++i) {
            for (int k = 0; k < 2; ++k) {
                if (loops[k].waiting == 0 && left > 0) {
                    --left;
                    const uint64_t serial = next++;
                    if (!place(k, serial)) {
                        loops[k].waiting = serial;
                    }
                }
            }
        }
    }
    for (int k = 0; k < 2; ++k) {
        for (const Arrival& arrival : loops[k].inbox) {
            table.Remove(arrival.evict);
            table.Add(arrival.serial, address, k);
        }
    }
    EXPECT_GT(waits, 0u);  // the schedule did take every place of the flood at times
    EXPECT_EQ(table.UserPlaces(kUser), 1u);
    EXPECT_EQ(table.AddressPlaces(address), kPlaces - 1);
    EXPECT_EQ(table.Taken(), 0u);
    EXPECT_LT(refused, 300u);
}

}  // namespace
