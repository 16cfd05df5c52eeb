// A reply built under a lock waits for the room it wants with the lock
// released, and is built again; it ends in 503 when no more room comes, and
// a loop never waits.

#include "server/reply_in_room.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "net/http_message.h"
#include "server/route_support.h"
#include "tests/net/budget_build_room.h"

namespace {

constexpr int64_t kRoomMiB = 1024 * 1024;

TEST(BuildInRoom, WaitsForWhatATryWantsUntilItIsBuiltOrNoMoreComes) {
    struct Case {
        const char* name;
        std::vector<RoomTry> tries;  // what each try says, in turn
        bool on_loop;
        bool built;
        int tried;           // tries run
        int status;          // the reply's status after
        bool passed;         // passed on to the workers
        int waits;           // waits for room
    };
    const Case cases[] = {
        {"built at once", {RoomTry::Built()}, false, true, 1, kStatusOk, false, 0},
        {"answered", {RoomTry::Answered()}, false, false, 1, kStatusOk, false, 0},
        {"built in the room waited for",
         {RoomTry::Wants(2 * kRoomMiB), RoomTry::Built()}, false, true, 2, kStatusOk, false, 1},
        {"wants more each try",
         {RoomTry::Wants(kRoomMiB), RoomTry::Wants(2 * kRoomMiB), RoomTry::Built()}, false, true, 3,
         kStatusOk, false, 2},
        {"wants no more than it waited for",
         {RoomTry::Wants(2 * kRoomMiB), RoomTry::Wants(2 * kRoomMiB), RoomTry::Built()}, false, false, 2,
         kStatusUnavailable, false, 1},
        {"wants more than the budget",
         {RoomTry::Wants(64 * kRoomMiB), RoomTry::Built()}, false, false, 1, kStatusUnavailable, false,
         1},
        {"on a loop", {RoomTry::Wants(2 * kRoomMiB), RoomTry::Built()}, true, false, 1, kStatusOk, true,
         0},
    };
    for (const Case& c : cases) {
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
        const bool built = build_in_room(request, response, [&] { return c.tries[tried++]; });
        EXPECT_EQ(built, c.built);
        EXPECT_EQ(tried, c.tried);
        EXPECT_EQ(response.header.GetStatusCode(), c.status);
        EXPECT_EQ(request.Passed(), c.passed);
        EXPECT_EQ(room.Waits(), c.waits);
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
// made; a reply sent as it is takes nothing.
TEST(BuildInRoom, AGzipCodedReplyTakesRoomForItsCopy) {
    for (const bool gzip : {false, true}) {
        SCOPED_TRACE(gzip);
        BudgetBuildRoom room(64 * kRoomMiB);
        xHttpRequest request;
        request.SetReplyBuildRoom(&room);
        if (gzip) {
            request.header.SetHeader("Accept-Encoding", "gzip");
        }
        xHttpResponse response;
        EXPECT_TRUE(take_coding_room(request, response, 4 * kRoomMiB, 8 * kRoomMiB));
        EXPECT_EQ(room.Held(), gzip ? 8 * kRoomMiB + 2 * (4 * kRoomMiB + 4 * kRoomMiB / 256 + 1024) : 0);
        request.SetReplyBuildRoom(nullptr);
    }
}

}  // namespace
