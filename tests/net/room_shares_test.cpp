#include "net/room_shares.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

struct Case {
    const char* name;
    int64_t capacity;
    std::vector<std::pair<std::string, int64_t>> stakes;  // added in order
    std::string asker;
    int64_t share;
    int64_t beyond;  // the asker's
    bool yields;     // the asker's
};

// Who yields is decided by stakes against an even share, whoever asks.
TEST(RoomShares, ThePrincipalMostBeyondItsEvenShareYields) {
    const std::vector<Case> cases = {
        {"alone, beyond the whole", 100, {{"a", 150}}, "a", 100, 50, true},
        {"alone, within", 100, {{"a", 60}}, "a", 100, -40, false},
        {"two, the larger beyond", 100, {{"a", 70}, {"b", 30}}, "a", 50, 20, true},
        {"two, the smaller", 100, {{"a", 70}, {"b", 30}}, "b", 50, -20, false},
        {"a sharer of nothing counts", 100, {{"a", 40}, {"b", 0}}, "a", 50, -10, false},
        {"stakes add up", 90, {{"a", 20}, {"b", 40}, {"a", 30}, {"c", 0}}, "a", 30, 20, true},
        {"another holds more", 90, {{"a", 40}, {"b", 50}, {"c", 0}}, "a", 30, 10, false},
        {"level: both yield", 90, {{"a", 45}, {"b", 45}, {"c", 0}}, "b", 30, 15, true},
        {"exactly its share", 100, {{"a", 50}, {"b", 10}}, "a", 50, 0, false},
        {"not sharing", 100, {{"a", 70}}, "z", 100, -100, false},
    };
    for (const Case& c : cases) {
        RoomShares shares(c.capacity);
        for (const auto& [principal, bytes] : c.stakes) {
            shares.Add(principal, bytes);
        }
        EXPECT_EQ(shares.Share(), c.share) << c.name;
        EXPECT_EQ(shares.Beyond(c.asker), c.beyond) << c.name;
        EXPECT_EQ(shares.Yields(c.asker), c.yields) << c.name;
    }
}

}  // namespace
