#include "net/body_budget.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
// A 64 MiB budget: an 8 MiB reserve for small bodies, 56 MiB shared, of
// which one body holds 14 MiB and one owner 28 MiB while others wait.
constexpr int64_t kLimit = 64 * kMiB;

// One step of a case: reservation `body` asks for `total` bytes in all
// (0: it gives its room back) and gets it or not.
struct Step {
    int body;
    int64_t total;
    bool granted;
};

struct Case {
    const char* name;
    std::vector<int64_t> owners;  // of the reservations, by index
    std::vector<Step> steps;
};

TEST(BodyBudget, SharesTheRoomBetweenBodiesAndOwners) {
    const Case cases[] = {
        {"small bodies find room in the reserve when larger ones fill the rest",
         {1, 2, 3, 4, 5, 6, 7},
         {{0, 14 * kMiB, true},
          {1, 14 * kMiB, true},
          {2, 14 * kMiB, true},
          {3, 14 * kMiB, true},
          {4, 2 * kMiB, false},  // the shared part is full
          {5, kMiB, true},
          {6, kMiB, true},
          {4, 0, true},
          {4, kMiB, true}}},
        {"one body takes beyond its quarter only while that leaves room for those waiting",
         {1, 2, 3},
         {{0, 14 * kMiB, true},
          {1, 40 * kMiB, true},  // none waits
          {2, 4 * kMiB, false},  // 2 MiB left
          {0, 15 * kMiB, false},
          {1, 0, true},
          {2, 4 * kMiB, true},
          {0, 15 * kMiB, true},    // none waits again
          {0, 50 * kMiB, true}}},  // 50 + 4 of 56
        {"one owner's bodies take beyond half only while that leaves room for those waiting",
         {1, 1, 2, 3, 1, 5},
         {{0, 14 * kMiB, true},
          {1, 14 * kMiB, true},  // owner 1 holds half
          {3, 14 * kMiB, true},
          {2, 16 * kMiB, false},  // 14 MiB left: it waits
          {4, 3 * kMiB, false},   // owner 1 beyond half would leave too little
          {5, 3 * kMiB, true},    // another owner within its shares
          {2, 0, true},
          {4, 3 * kMiB, true}}},  // none waits
        {"a body beyond the limit goes on alone, and small bodies keep their reserve",
         {1, 2, 3},
         {{0, 100 * kMiB, true},
          {1, kMiB, true},
          {2, 2 * kMiB, false},
          {0, 120 * kMiB, false},  // another waits
          {2, 0, true},
          {0, 120 * kMiB, true},
          {1, 0, true},
          {2, 10 * kMiB, false}}},
        {"bodies without an owner have the body's share only",
         {-1, -1, -1, 9},
         {{3, 14 * kMiB, true},
          {0, 14 * kMiB, true},
          {1, 14 * kMiB, true},
          {3, 30 * kMiB, false},   // it waits
          {2, 14 * kMiB, true}}},  // 42 MiB without an owner
    };
    for (const Case& c : cases) {
        BodyBudget budget(kLimit);
        std::vector<std::unique_ptr<BodyReservation>> bodies;
        for (int64_t owner : c.owners) {
            bodies.push_back(std::make_unique<BodyReservation>(owner));
        }
        int64_t held = 0;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            BodyReservation& body = *bodies[static_cast<size_t>(step.body)];
            const int64_t before = body.Held();
            bool granted = true;
            if (step.total == 0) {
                body.Clear();
            } else {
                granted = body.Ensure(budget, step.total);
            }
            EXPECT_EQ(granted, step.granted) << c.name << ", step " << i;
            EXPECT_EQ(body.Held(), step.total == 0 ? 0 : (granted ? step.total : before))
                << c.name << ", step " << i;
            held += body.Held() - before;
            EXPECT_EQ(budget.Used(), held) << c.name << ", step " << i;
        }
        bodies.clear();
        EXPECT_EQ(budget.Used(), 0) << c.name;
    }
}

// Bodies that grow side by side a MiB at a time, as the loops read them,
// all end, whether one owner sends them or each its own: they never hold
// the whole shared part between them and wait for each other for good.
TEST(BodyBudget, BodiesGrowingSideBySideAllEnd) {
    constexpr int kBodies = 30;
    constexpr int64_t kBody = 10 * kMiB;  // within a body's quarter
    for (const bool one_owner : {true, false}) {
        BodyBudget budget(kLimit);
        std::vector<std::unique_ptr<BodyReservation>> bodies;
        for (int i = 0; i < kBodies; ++i) {
            bodies.push_back(std::make_unique<BodyReservation>(one_owner ? 1 : i));
        }
        int ended = 0;
        bool progressed = true;
        while (progressed && ended < kBodies) {
            progressed = false;
            for (std::unique_ptr<BodyReservation>& body : bodies) {
                if (body == nullptr) {
                    continue;
                }
                progressed |= body->Ensure(budget, body->Held() + kMiB);
                EXPECT_LE(budget.Used(), kLimit);
                if (body->Held() >= kBody) {
                    body.reset();
                    ++ended;
                }
            }
        }
        EXPECT_EQ(ended, kBodies) << (one_owner ? "one owner" : "owners apart");
        EXPECT_EQ(budget.Used(), 0);
    }
}

}  // namespace
