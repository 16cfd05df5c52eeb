#include "net/body_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kKiB = int64_t{1} << 10;
// A 64 MiB budget: an 8 MiB reserve for small bodies (1 MiB of it for one
// principal), 56 MiB shared, of which one principal holds 28 MiB while
// others compete.
constexpr int64_t kLimit = 64 * kMiB;

// One step of a case: reservation `body` asks for `total` bytes in all
// (admitted whole, grown, or 0: it gives its room back) and gets it or not,
// or keeps no more than `total` (shrunk).
struct Step {
    enum Op { kAdmit, kGrow, kClear, kShrink } op;
    int body;
    int64_t total;
    bool granted;
};

struct Case {
    const char* name;
    std::vector<const char*> principals;  // of the reservations, by index
    std::vector<Step> steps;
};

TEST(BodyBudget, AdmitsBodiesWholeInTheOrderTheyCameAndSharesTheRoomByPrincipal) {
    const Case cases[] = {
        {"a body of known length is admitted whole, or waits holding nothing in line",
         {"a", "b", "c"},
         {{Step::kAdmit, 0, 40 * kMiB, true},
          {Step::kAdmit, 1, 20 * kMiB, false},  // 16 MiB left
          {Step::kAdmit, 2, 10 * kMiB, false},  // it would fit, but not beside b's
          {Step::kClear, 0, 0, true},
          {Step::kAdmit, 2, 10 * kMiB, true},  // it fits beside what b asks for
          {Step::kAdmit, 1, 20 * kMiB, true}}},
        {"small bodies find room in the reserve when larger ones fill the shared part",
         {"a", "b", "c", "c", "c", "d"},
         {{Step::kAdmit, 0, 28 * kMiB, true},
          {Step::kAdmit, 1, 28 * kMiB, true},
          {Step::kAdmit, 2, 512 * kKiB, true},
          {Step::kAdmit, 3, 512 * kKiB, true},
          {Step::kAdmit, 4, 512 * kKiB, false},  // c holds its eighth of the reserve
          {Step::kAdmit, 5, 512 * kKiB, true},
          {Step::kClear, 2, 0, true},
          {Step::kAdmit, 4, 512 * kKiB, true}}},
        {"while others compete, one principal holds half of the shared part",
         {"a", "a", "b", "a", "b"},
         {{Step::kAdmit, 0, 20 * kMiB, true},
          {Step::kAdmit, 1, 10 * kMiB, true},  // nobody else: beyond half
          {Step::kAdmit, 2, 10 * kMiB, true},
          {Step::kAdmit, 3, 10 * kMiB, false},  // a would hold 40 MiB beside b
          {Step::kAdmit, 4, 6 * kMiB, true},    // fits beside what a's asks for
          {Step::kClear, 2, 0, true},
          {Step::kAdmit, 3, 10 * kMiB, false},  // b still holds room
          {Step::kClear, 4, 0, true},
          {Step::kAdmit, 3, 10 * kMiB, true}}},
        {"a body larger than the shared part goes alone; small ones keep their reserve",
         {"a", "b", "c", "d"},
         {{Step::kAdmit, 0, 100 * kMiB, true},
          {Step::kAdmit, 1, 512 * kKiB, true},
          {Step::kAdmit, 2, 2 * kMiB, false},
          {Step::kClear, 0, 0, true},
          {Step::kAdmit, 2, 2 * kMiB, true},
          {Step::kAdmit, 0, 100 * kMiB, false},  // c holds room in the shared part
          {Step::kAdmit, 3, 2 * kMiB, false},    // behind a
          {Step::kClear, 2, 0, true},
          {Step::kAdmit, 0, 100 * kMiB, true}}},
        {"a request's small body leaves the shared part to the larger reply it builds, alone; "
         "another body of its principal waits",
         {"a", "a", "a"},
         {{Step::kAdmit, 0, 4 * kKiB, true},
          {Step::kAdmit, 1, 100 * kMiB, true},
          {Step::kAdmit, 2, 100 * kMiB, false},
          {Step::kClear, 1, 0, true},
          {Step::kAdmit, 2, 100 * kMiB, true}}},
        {"a body of unknown length grows at once or not at all, never into room bodies before it "
         "wait for",
         {"x", "b", "a"},
         {{Step::kAdmit, 0, 40 * kMiB, true},
          {Step::kAdmit, 1, 20 * kMiB, false},  // b waits in line
          {Step::kAdmit, 2, kMiB, true},        // in the reserve
          {Step::kGrow, 2, 10 * kMiB, false},   // b came first: a keeps its piece
          {Step::kClear, 0, 0, true},
          {Step::kGrow, 2, 10 * kMiB, true},  // beside what b asks for
          {Step::kAdmit, 1, 20 * kMiB, true}}},
        {"a growing body is never refused because of a body that came after it",
         {"a", "b"},
         {{Step::kAdmit, 0, kMiB, true},
          {Step::kGrow, 0, 20 * kMiB, true},
          {Step::kAdmit, 1, 40 * kMiB, false},
          {Step::kGrow, 0, 30 * kMiB, true},  // b waits, but came after it
          {Step::kClear, 0, 0, true},
          {Step::kAdmit, 1, 40 * kMiB, true}}},
        {"while another principal holds room, a growing one keeps to half the shared part",
         {"b", "a"},
         {{Step::kAdmit, 0, 10 * kMiB, true},
          {Step::kAdmit, 1, kMiB, true},
          {Step::kGrow, 1, 28 * kMiB, true},
          {Step::kGrow, 1, 30 * kMiB, false},
          {Step::kClear, 0, 0, true},
          {Step::kGrow, 1, 30 * kMiB, true}}},
        {"a body that shrinks gives its room to those in line and keeps its place",
         {"a", "b", "c", "d"},
         {{Step::kAdmit, 0, 28 * kMiB, true},
          {Step::kAdmit, 1, 28 * kMiB, true},
          {Step::kAdmit, 2, 10 * kMiB, false},
          {Step::kShrink, 0, 8 * kMiB, true},
          {Step::kAdmit, 2, 10 * kMiB, true},
          {Step::kAdmit, 3, 20 * kMiB, false},  // d waits in line
          {Step::kGrow, 0, 18 * kMiB, true},    // a came before d
          {Step::kShrink, 1, 8 * kMiB, true},
          {Step::kAdmit, 3, 20 * kMiB, true},
          {Step::kShrink, 0, 0, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BodyBudget budget(kLimit);
        std::vector<std::unique_ptr<BodyReservation>> bodies;
        for (const char* principal : c.principals) {
            bodies.push_back(std::make_unique<BodyReservation>(principal));
        }
        int64_t held = 0;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& step = c.steps[i];
            BodyReservation& body = *bodies[static_cast<size_t>(step.body)];
            const int64_t before = body.Held();
            bool granted = true;
            switch (step.op) {
                case Step::kAdmit:
                    granted = body.Admit(budget, step.total);
                    // Waiting, it holds nothing.
                    EXPECT_EQ(body.Held(), granted ? step.total : 0);
                    break;
                case Step::kGrow:
                    granted = body.Grow(budget, step.total);
                    EXPECT_EQ(body.Held(), granted ? step.total : before);
                    break;
                case Step::kClear:
                    body.Clear();
                    EXPECT_EQ(body.Held(), 0);
                    EXPECT_FALSE(body.InLine());
                    break;
                case Step::kShrink:
                    body.Shrink(step.total);
                    EXPECT_EQ(body.Held(), step.total);
                    break;
            }
            EXPECT_EQ(granted, step.granted);
            held += body.Held() - before;
            EXPECT_EQ(budget.Used(), held);
        }
        bodies.clear();
        EXPECT_EQ(budget.Used(), 0);
        EXPECT_EQ(budget.Waiting(), 0u);
    }
}

// A budget of files given the room of its file system: room held and not
// written yet counts as taken from the disk, so the holders never write
// past the margin together (nor one body alone), while room they have
// written is counted once; the budget's parts shrink with the room, so small
// bodies keep a reserve on a nearly full disk.
TEST(BodyBudget, TheRoomOfItsFileSystemBoundsABudgetOfFiles) {
    struct DiskStep {
        enum Op { kAdmit, kGrow, kWrite, kClear } op;
        int body;
        int64_t bytes;  // total asked for, or bytes of it written
        bool granted;
    };
    struct DiskCase {
        const char* name;
        int64_t room;  // what the file system has beyond its margin at first
        std::vector<const char*> principals;
        std::vector<DiskStep> steps;
    };
    const DiskCase cases[] = {
        {"room held and not written is taken; written room is counted once",
         40 * kMiB,
         {"a", "b", "c"},
         {{DiskStep::kAdmit, 0, 24 * kMiB, true},
          {DiskStep::kAdmit, 1, 20 * kMiB, false},  // 24 + 20 would pass the margin
          {DiskStep::kWrite, 0, 24 * kMiB, true},   // the disk has 16 MiB left
          {DiskStep::kClear, 1, 0, true},
          {DiskStep::kAdmit, 2, 10 * kMiB, true},
          {DiskStep::kAdmit, 1, 8 * kMiB, false},  // 10 + 8 would pass it
          {DiskStep::kClear, 0, 0, true},          // its file and room go
          {DiskStep::kAdmit, 1, 16 * kMiB, true}}},
        {"one body alone never passes the margin",
         40 * kMiB,
         {"a"},
         {{DiskStep::kAdmit, 0, 41 * kMiB, false},
          {DiskStep::kClear, 0, 0, true},
          {DiskStep::kGrow, 0, 40 * kMiB, true},
          {DiskStep::kWrite, 0, 40 * kMiB, true},
          {DiskStep::kGrow, 0, 41 * kMiB, false}}},
        {"on a nearly full disk small bodies keep their reserve",
         16 * kMiB,  // a 2 MiB reserve, 256 KiB of it for one principal
         {"a", "b", "c"},
         {{DiskStep::kAdmit, 0, 14 * kMiB, true},
          {DiskStep::kWrite, 0, 14 * kMiB, true},
          {DiskStep::kAdmit, 1, 2 * kMiB, false},  // a larger body: no room left
          {DiskStep::kAdmit, 2, 256 * kKiB, true}}},
    };
    for (const DiskCase& c : cases) {
        SCOPED_TRACE(c.name);
        int64_t room = c.room;
        BodyBudget budget(kLimit);
        budget.SetRoomProbe([&room] { return room; });
        std::vector<std::unique_ptr<BodyReservation>> bodies;
        std::vector<int64_t> written(c.principals.size(), 0);
        for (const char* principal : c.principals) {
            bodies.push_back(std::make_unique<BodyReservation>(principal));
        }
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const DiskStep& step = c.steps[i];
            const size_t index = static_cast<size_t>(step.body);
            BodyReservation& body = *bodies[index];
            bool granted = true;
            switch (step.op) {
                case DiskStep::kAdmit:
                    granted = body.Admit(budget, step.bytes);
                    break;
                case DiskStep::kGrow:
                    granted = body.Grow(budget, step.bytes);
                    break;
                case DiskStep::kWrite:
                    room -= step.bytes - written[index];
                    written[index] = step.bytes;
                    body.Wrote(step.bytes);
                    break;
                case DiskStep::kClear:
                    room += written[index];
                    written[index] = 0;
                    body.Clear();
                    break;
            }
            EXPECT_EQ(granted, step.granted);
        }
        bodies.clear();
        EXPECT_EQ(budget.Used(), 0);
    }
}

// While a body of another principal waits in line, the principal holding
// the most beyond its share (an even share of the limit among those that
// hold room or wait for some), counting what its own bodies wait for, is
// squeezed (its bodies are asked to arrive faster, a waiting one gives
// way); never while only its own bodies wait, or nobody does, nor a
// principal within its share.
TEST(BodyBudget, ThePrincipalBeyondItsShareIsSqueezedWhileAnotherWaits) {
    BodyBudget budget(kLimit);
    BodyReservation a1("a"), a2("a"), a3("a"), b("b"), c("c");
    ASSERT_TRUE(a1.Admit(budget, 16 * kMiB));
    ASSERT_TRUE(a2.Admit(budget, 12 * kMiB));
    ASSERT_TRUE(b.Admit(budget, 20 * kMiB));
    EXPECT_FALSE(a1.Squeezed()) << "nobody waits";
    ASSERT_FALSE(a3.Admit(budget, 10 * kMiB));  // a's own, beyond its half
    EXPECT_FALSE(a1.Squeezed()) << "only a's own body waits";
    ASSERT_FALSE(c.Admit(budget, 20 * kMiB));
    // Shares of 64 / 3 MiB: a holds 28 and waits for 10, b holds 20.
    EXPECT_TRUE(a1.Squeezed());
    EXPECT_TRUE(a2.Squeezed());
    EXPECT_FALSE(b.Squeezed()) << "b is within its share";
    EXPECT_FALSE(c.Squeezed()) << "c holds nothing";
    a2.Clear();  // a holds 16 and waits for 10: still the most
    EXPECT_TRUE(a1.Squeezed()) << "what a's own body waits for counts";
    EXPECT_FALSE(b.Squeezed());
    a3.Clear();  // a holds 16, b 20, both within their shares
    EXPECT_FALSE(a1.Squeezed());
    EXPECT_FALSE(b.Squeezed());
    ASSERT_TRUE(b.Admit(budget, 28 * kMiB));  // a body holds more as it arrives
    EXPECT_TRUE(b.Squeezed());
    c.Clear();
    EXPECT_FALSE(b.Squeezed());
}

// A body that holds room asks for more as its bytes arrive: granted at
// once, or it keeps what it holds and waits in line, before those that ask
// after it; room freed goes to the first in line.
TEST(BodyBudget, ABodyGrowsAsItArrivesAndWaitsHoldingWhatItHas) {
    BodyBudget budget(kLimit);  // 56 MiB shared, 28 for one principal beside others
    BodyReservation a("a"), b("b"), c("c");
    ASSERT_TRUE(a.Admit(budget, 2 * kMiB));
    ASSERT_TRUE(a.Admit(budget, 20 * kMiB));
    ASSERT_TRUE(b.Admit(budget, 20 * kMiB));
    EXPECT_FALSE(a.Admit(budget, 30 * kMiB)) << "past a's half beside b";
    EXPECT_EQ(a.Held(), 20 * kMiB);
    EXPECT_TRUE(a.InLine());
    EXPECT_FALSE(c.Admit(budget, 10 * kMiB)) << "the room a waits for is not c's";
    EXPECT_EQ(budget.Waiting(), 2u);
    b.Clear();
    EXPECT_TRUE(a.Admit(budget, 30 * kMiB));
    EXPECT_FALSE(a.InLine());
    EXPECT_TRUE(c.Admit(budget, 10 * kMiB));
    EXPECT_EQ(budget.Used(), 40 * kMiB);
    EXPECT_EQ(budget.Waiting(), 0u);
}

// Bodies that arrive side by side, as the loops read them a piece a round:
// each of known length asks for all of it before its first byte and reads
// only once admitted; each of unknown length starts with a piece and grows,
// or is refused at once. None waits while it holds room, so every body
// ends (read whole, or refused), the budget never holds more than its limit
// but for a body alone, and it comes back to zero.
TEST(BodyBudget, BodiesArrivingSideBySideAllEnd) {
    struct Load {
        const char* name;
        int64_t limit;
        std::vector<int64_t> sizes;  // known lengths; negative: unknown, of that size
        std::vector<const char*> principals;
        int64_t piece;  // bytes a body reads a round
    };
    constexpr int64_t kGiB = int64_t{1} << 30;
    const Load loads[] = {
        {"two of 120 MiB in 256 MiB", 256 * kMiB, {120 * kMiB, 120 * kMiB}, {"a", "b"}, kMiB},
        {"four of 60 MiB",
         256 * kMiB,
         std::vector<int64_t>(4, 60 * kMiB),
         {"a", "b", "c", "d"},
         kMiB},
        {"four of 50 MiB behind a small one",
         256 * kMiB,
         {2 * kMiB, 50 * kMiB, 50 * kMiB, 50 * kMiB, 50 * kMiB},
         {"a", "b", "c", "d", "e"},
         kMiB},
        {"four uploads of 1 GiB, one user, in 4 GiB",
         4 * kGiB,
         std::vector<int64_t>(4, kGiB),
         {"u", "u", "u", "u"},
         16 * kMiB},
        {"thirty of 15 MiB, one user", 64 * kMiB, std::vector<int64_t>(30, 15 * kMiB),
         std::vector<const char*>(30, "u"), kMiB},
        {"unknown lengths beside known ones",
         64 * kMiB,
         {-30 * kMiB, 20 * kMiB, -10 * kMiB, 20 * kMiB, -40 * kMiB},
         {"a", "b", "c", "d", "e"},
         kMiB},
    };
    for (const Load& load : loads) {
        SCOPED_TRACE(load.name);
        BodyBudget budget(load.limit);
        struct Body {
            BodyReservation room;
            int64_t size = 0;
            bool known = true;
            bool admitted = false;
            int64_t read = 0;
            bool ended = false;
        };
        std::vector<Body> bodies(load.sizes.size());
        for (size_t i = 0; i < bodies.size(); ++i) {
            bodies[i].room = BodyReservation(load.principals[i]);
            bodies[i].known = load.sizes[i] > 0;
            bodies[i].size = load.sizes[i] > 0 ? load.sizes[i] : -load.sizes[i];
        }
        size_t ended = 0;
        for (int round = 0; ended < bodies.size(); ++round) {
            ASSERT_LT(round, 100000) << "bodies wait for each other";
            for (Body& body : bodies) {
                if (body.ended) {
                    continue;
                }
                if (!body.admitted) {
                    body.admitted =
                        body.room.Admit(budget, body.known ? body.size : std::min(body.size, kMiB));
                    EXPECT_TRUE(body.admitted || body.room.Held() == 0) << "waits holding room";
                    continue;
                }
                const int64_t next = std::min(body.read + load.piece, body.size);
                if (!body.known && next > body.room.Held() &&
                    !body.room.Grow(budget, std::max(next, 2 * body.room.Held())) &&
                    !body.room.Grow(budget, next)) {
                    body.room.Clear();  // refused at once, its room given back
                    body.ended = true;
                    ++ended;
                    continue;
                }
                body.read = next;
                if (body.read == body.size) {
                    body.room.Clear();
                    body.ended = true;
                    ++ended;
                }
            }
            const int64_t largest = *std::max_element(load.sizes.begin(), load.sizes.end());
            EXPECT_LE(budget.Used(), std::max(load.limit, largest + load.limit / 8));
        }
        EXPECT_EQ(budget.Used(), 0);
        EXPECT_EQ(budget.Waiting(), 0u);
        // Bodies of known length are never refused here: they wait instead.
        for (size_t i = 0; i < bodies.size(); ++i) {
            if (bodies[i].known) {
                EXPECT_EQ(bodies[i].read, bodies[i].size) << "body " << i;
            }
        }
    }
}

}  // namespace
