// A reply text takes room for what it holds before it grows, and stops at
// the first refusal with nothing held.

#include "net/reply_text.h"

#include <gtest/gtest.h>

#include <string>

#include "net/http_message.h"
#include "tests/net/budget_build_room.h"

namespace {

constexpr int64_t kTextKiB = 1024;
constexpr int64_t kTextMiB = 1024 * kTextKiB;

// Writes size bytes into text, a character at a time (as the JSON writer
// does) or in pieces.
void write_text(ReplyText& text, int64_t size, bool pieces) {
    const std::string piece(1000, 'x');
    for (int64_t i = 0; i < size;) {
        if (pieces && size - i >= 1000) {
            text.Append(piece.data(), piece.size());
            i += 1000;
        } else {
            text.Put('y');
            ++i;
        }
    }
}

TEST(ReplyText, HoldsRoomForAllItHoldsAsItGrows) {
    struct Case {
        int64_t size;
        bool pieces;
        int64_t beside;
    };
    const Case cases[] = {{100, false, 0},
                          {16 * kTextKiB + 1, false, 0},
                          {300 * kTextKiB, true, 0},
                          {3 * kTextMiB + 7, false, 0},
                          {3 * kTextMiB + 7, true, 0},
                          {200 * kTextKiB, true, 5 * kTextMiB}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        BudgetBuildRoom room(64 * kTextMiB);
        xHttpRequest request;
        request.SetReplyBuildRoom(&room);
        ReplyText text(request, c.beside);
        write_text(text, c.size, c.pieces);
        ASSERT_FALSE(text.Refused());
        const std::string built = text.Take();
        EXPECT_EQ(static_cast<int64_t>(built.size()), c.size);
        const int64_t capacity = static_cast<int64_t>(built.capacity());
        if (c.beside + capacity > kReplyBufferBytes) {
            // All the string holds is held, and not much more.
            EXPECT_GE(room.Held(), c.beside + capacity);
            EXPECT_LE(room.Held(), c.beside + 2 * c.size + 16 * kTextKiB);
        }
        request.SetReplyBuildRoom(nullptr);
    }
}

TEST(ReplyText, AReservedGuessIsHeldAtOnce) {
    BudgetBuildRoom room(64 * kTextMiB);
    xHttpRequest request;
    request.SetReplyBuildRoom(&room);
    ReplyText text(request);
    text.Reserve(2 * kTextMiB);
    EXPECT_GE(room.Held(), 2 * kTextMiB);
    write_text(text, kTextMiB, true);
    EXPECT_EQ(room.Asked().size(), 1u);  // no growth within the guess
    EXPECT_EQ(text.Take().size(), static_cast<size_t>(kTextMiB));
    request.SetReplyBuildRoom(nullptr);
}

// Past what the budget has beside another's reply, the text is refused
// once: it holds nothing after, asks for no more, and says what it wanted.
TEST(ReplyText, RefusedItGivesItsTextAndRoomBackAndStops) {
    BudgetBuildRoom room(8 * kTextMiB);
    BodyReservation other("other");
    ASSERT_TRUE(other.Grow(room.Budget(), 4 * kTextMiB));
    xHttpRequest request;
    request.SetReplyBuildRoom(&room);
    ReplyText text(request, kTextMiB);
    write_text(text, 8 * kTextMiB, false);
    ASSERT_TRUE(text.Refused());
    EXPECT_GT(text.Wanted(), 2 * kTextMiB);
    EXPECT_EQ(text.Wanted(), room.Asked().back());
    EXPECT_EQ(room.Used(), 4 * kTextMiB);  // the other's
    const size_t asked = room.Asked().size();
    write_text(text, kTextMiB, true);
    EXPECT_EQ(room.Asked().size(), asked);
    EXPECT_EQ(room.Waits(), 0);  // it never waits: it may hold a lock
    EXPECT_EQ(text.Take(), "");
    request.SetReplyBuildRoom(nullptr);
}

}  // namespace
