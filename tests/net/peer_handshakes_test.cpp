#include "net/peer_handshakes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

// One step: the connection with serial from address, held by loop 10 times
// its serial (so the loop tells the entry apart), is added or removed, or
// (take) the oldest not taken of the address with the most is taken: one of
// `oldest` (empty: none is left; two: the addresses tie).
struct Step {
    enum { kAdd, kRemove, kTake } what;
    const char* address;
    uint64_t serial;
    std::vector<uint64_t> oldest;
};

TEST(PeerHandshakes, TakesTheOldestOfTheAddressWithTheMost) {
    const std::vector<Step> steps = {
        {Step::kAdd, "10.0.0.1", 2, {}},    {Step::kAdd, "10.0.0.2", 3, {}},
        {Step::kAdd, "10.0.0.2", 4, {}},    {Step::kAdd, "10.0.0.2", 5, {}},
        {Step::kTake, "", 0, {3}},  // 10.0.0.2 holds the most
        {Step::kTake, "", 0, {4}},  // 3 is taken, and still counts
        {Step::kRemove, "10.0.0.2", 3, {}}, {Step::kRemove, "10.0.0.2", 4, {}},
        {Step::kAdd, "10.0.0.1", 6, {}},    {Step::kTake, "", 0, {2}},  // now 10.0.0.1
        {Step::kTake, "", 0, {6, 5}},       {Step::kTake, "", 0, {6, 5}},
        {Step::kTake, "", 0, {}},  // all are taken
        {Step::kRemove, "10.0.0.1", 2, {}}, {Step::kRemove, "10.0.0.1", 6, {}},
        {Step::kRemove, "10.0.0.2", 5, {}}, {Step::kAdd, "10.0.0.3", 7, {}},
        {Step::kTake, "", 0, {7}},
    };
    PeerHandshakes handshakes;
    std::vector<uint64_t> taken;
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        if (step.what == Step::kAdd) {
            handshakes.Add(step.address, step.serial, static_cast<int>(step.serial) * 10);
            continue;
        }
        if (step.what == Step::kRemove) {
            handshakes.Remove(step.address, step.serial);
            continue;
        }
        uint64_t serial = 0;
        int loop = -1;
        ASSERT_EQ(handshakes.TakeOldest(serial, loop), !step.oldest.empty()) << "step " << i;
        if (!step.oldest.empty()) {
            EXPECT_NE(std::find(step.oldest.begin(), step.oldest.end(), serial), step.oldest.end())
                << "step " << i << ": " << serial;
            EXPECT_EQ(std::count(taken.begin(), taken.end(), serial), 0) << "step " << i;
            EXPECT_EQ(loop, static_cast<int>(serial) * 10) << "step " << i;
            taken.push_back(serial);
        }
    }
}

}  // namespace
