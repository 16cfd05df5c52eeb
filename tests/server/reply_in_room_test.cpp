// A reply built under a lock waits for the room it wants with the lock
// released, and is built again; it ends in 503 when no more room comes, and
// a loop never waits.

#include "server/reply_in_room.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "net/http_message.h"
#include "server/route_support.h"
#include "tests/net/budget_build_room.h"

namespace {

constexpr int64_t kRoomMiB = 1024 * 1024;

// A try in a table: wants that many MiB (above 0), built (0), answered (-1).
RoomTry try_of(int mib) {
    if (mib > 0) {
        return RoomTry::Wants(mib * kRoomMiB);
    }
    return mib == 0 ? RoomTry::Built() : RoomTry::Answered();
}

struct TryCase {
    const char* name;
    std::vector<int> tries;  // what each try says, in turn (try_of)
    bool on_loop;
    const char* outcome;  // as outcome_of says it
};

const TryCase kTryCases[] = {
    {"built at once", {0}, false, "built, tries 1, waits 0, status 200"},
    {"answered", {-1}, false, "answered, tries 1, waits 0, status 200"},
    {"built in the room waited for", {2, 0}, false, "built, tries 2, waits 1, status 200"},
    {"wants more each try", {1, 2, 0}, false, "built, tries 3, waits 2, status 200"},
    {"wants no more than it waited for",
     {2, 2, 0},
     false,
     "answered, tries 2, waits 1, status 503"},
    {"wants more than the budget", {64, 0}, false, "answered, tries 1, waits 1, status 503"},
    {"on a loop", {2, 0}, true, "passed, tries 1, waits 0, status 200"},
};

std::string outcome_of(bool built, bool passed, int tries, int waits, int status) {
    return std::string(built    ? "built"
                       : passed ? "passed"
                                : "answered") +
           ", tries " + std::to_string(tries) + ", waits " + std::to_string(waits) + ", status " +
           std::to_string(status);
}

TEST(BuildInRoom, WaitsForWhatATryWantsUntilItIsBuiltOrNoMoreComes) {
    for (const TryCase& c : kTryCases) {
        SCOPED_TRACE(c.name);
        BudgetBuildRoom room(16 * kRoomMiB);
        // Another principal holds room: one reply alone could take more.
        BodyReservation other("other");
        ASSERT_TRUE(other.Grow(room.Budget(), 4 * kRoomMiB));
        xHttpRequest request;
        request.SetReplyBuildRoom(&room);
        request.SetOnLoop(c.on_loop);
        xHttpResponse response;
        int tried = 0;
        const bool built =
            build_in_room(request, response, [&] { return try_of(c.tries[tried++]); });
        EXPECT_EQ(outcome_of(built, request.Passed(), tried, room.Waits(),
                             response.header.GetStatusCode()),
                  c.outcome);
        request.SetReplyBuildRoom(nullptr);
    }
}

// A try whose lock answered the request as failed (a database read failed)
// is not tried again.
TEST(BuildInRoom, ATryAnsweredAsFailedEndsIt) {
    BudgetBuildRoom room(16 * kRoomMiB);
    xHttpRequest request;
    request.SetReplyBuildRoom(&room);
    xHttpResponse response;
    int tried = 0;
    EXPECT_FALSE(build_in_room(request, response, [&] {
        ++tried;
        response.header.SetStatusCode(kStatusServerError);
        return RoomTry::Wants(2 * kRoomMiB);
    }));
    EXPECT_EQ(tried, 1);
    EXPECT_EQ(room.Waits(), 0);
    EXPECT_EQ(response.header.GetStatusCode(), kStatusServerError);
    request.SetReplyBuildRoom(nullptr);
}

// The coded copy of a large reply is held beside its text before it is
// made, in place of what making the text held beyond it; a reply sent as it
// is takes nothing.
TEST(BuildInRoom, AGzipCodedReplyTakesRoomForItsCopy) {
    const int64_t copy = 8 * kRoomMiB + (4 * kRoomMiB + 4 * kRoomMiB / 256 + 1024);
    const struct {
        const char* name;
        bool gzip;
        int64_t held;  // before: what making the text took
        int64_t after;
    } cases[] = {
        {"sent as it is", false, 0, 0},
        {"gzip-coded", true, 0, copy},
        {"gzip-coded, made in more room", true, 32 * kRoomMiB, copy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BudgetBuildRoom room(64 * kRoomMiB);
        xHttpRequest request;
        request.SetReplyBuildRoom(&room);
        if (c.gzip) {
            request.header.SetHeader("Accept-Encoding", "gzip");
        }
        ASSERT_TRUE(request.TakeReplyRoom(c.held, false));
        xHttpResponse response;
        EXPECT_TRUE(take_coding_room(request, response, 4 * kRoomMiB, 8 * kRoomMiB));
        EXPECT_EQ(room.Held(), c.after);
        EXPECT_EQ(room.Used(), c.after);
        request.SetReplyBuildRoom(nullptr);
    }
}

// Without room for the coded copy a worker's reply is answered 503, and a
// loop's request passes on to the workers (a loop never waits).
TEST(BuildInRoom, NoRoomForTheCodedCopyPassesALoopsRequestOn) {
    for (const bool on_loop : {false, true}) {
        SCOPED_TRACE(on_loop ? "on a loop" : "on a worker");
        BudgetBuildRoom room(16 * kRoomMiB);
        BodyReservation other("other");
        ASSERT_TRUE(other.Grow(room.Budget(), 4 * kRoomMiB));
        xHttpRequest request;
        request.SetReplyBuildRoom(&room);
        request.SetOnLoop(on_loop);
        request.header.SetHeader("Accept-Encoding", "gzip");
        xHttpResponse response;
        EXPECT_FALSE(take_coding_room(request, response, 4 * kRoomMiB, 8 * kRoomMiB));
        EXPECT_EQ(
            outcome_of(false, request.Passed(), 1, room.Waits(), response.header.GetStatusCode()),
            on_loop ? "passed, tries 1, waits 1, status 200"
                    : "answered, tries 1, waits 1, status 503");
        request.SetReplyBuildRoom(nullptr);
    }
}

}  // namespace
