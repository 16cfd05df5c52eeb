// The room asked for a compare: what the client's description alone gives
// is waited for before the document's lock, what the server's notes add is
// taken under it only when free now, and the compare runs once whatever
// came of the room.

#include "server/compare_route.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "document/note_document.h"
#include "server/property_routes.h"
#include "tests/net/budget_build_room.h"
#include "tests/server/stored_document_support.h"
#include "tests/support/test_support.h"

namespace compare_room_test {

using qbtest::json_body;

constexpr int64_t kMiB = int64_t{1} << 20;
// Notes on either side, each with a long title the operations copy.
constexpr int kNotes = 40;
const std::string kLongTitle(64 * 1024, 'T');

// A reply's build room in a real budget whose waits are seen: a waiting
// Take that finds no room at once runs on_wait (others may give room back
// meanwhile) and tries once more.
class WaitingRoom : public BudgetBuildRoom {
  public:
    using BudgetBuildRoom::BudgetBuildRoom;
    bool Take(int64_t bytes, bool wait) override {
        if (BudgetBuildRoom::Take(bytes, false)) {
            return true;
        }
        if (!wait) {
            return false;
        }
        ++waited;
        on_wait();
        return BudgetBuildRoom::Take(bytes, false);
    }
    // The most asked for at once.
    int64_t Most() const {
        const std::vector<int64_t>& asked = Asked();
        return asked.empty() ? 0 : *std::max_element(asked.begin(), asked.end());
    }

    std::function<void()> on_wait = [] {};
    int waited = 0;
};

// A client's description of document id: its title, and kNotes notes with
// long titles that the server lacks (or none).
std::string description(int32_t id, bool notes) {
    std::string body =
        "{\"id\":" + std::to_string(id) + ",\"password\":\"\",\"title\":\"t\"," + "\"notes\":[";
    for (int i = 0; notes && i < kNotes; ++i) {
        body += std::string(i ? "," : "") + "{\"id\":\"client-" + std::to_string(i) +
                "\",\"pid\":\"\",\"cloneof\":\"\",\"title\":\"" + kLongTitle + "\"}";
    }
    return body + "]}";
}

class CompareRoomTest : public qbtest::StoredDocumentTest {
  protected:
    // A document of kNotes notes with long titles (or none).
    int32_t StoreDocument(bool notes) {
        NoteDocument doc;
        doc.title = "t";
        for (int i = 0; notes && i < kNotes; ++i) {
            qbtest::add_note(doc, "", kLongTitle, "text");
        }
        return Store(doc, ".qbd", "");
    }

    // Runs the compare in room; the reply's status.
    int Compare(const std::string& body, WaitingRoom& room, xHttpResponse& reply) {
        xHttpRequest request;
        request.header.SetUrl("/document/compare");
        request.header.SetHeader("Auth", "session=" + session_);
        request.SetBody(body);
        request.SetReplyBuildRoom(&room);
        reply = xHttpResponse();
        xSSLSocket socket;
        handle_document_compare(socket, request, reply);
        request.SetReplyBuildRoom(nullptr);
        return reply.header.GetStatusCode();
    }

    // Another request renames document id; false when it could not take
    // the document's lock meanwhile (the compare held it while it waited).
    bool Rename(int32_t id, const std::string& title) {
        auto renamed = std::async(std::launch::async, [&] {
            return Post(
                handle_document_title_write,
                json_body(
                    {{"id", id}, {"password", ""}, {"title", title}, {"props_modified", 100}}));
        });
        // Bounded only so that a lock held by mistake fails the test
        // instead of hanging it.
        return renamed.wait_for(std::chrono::seconds(60)) == std::future_status::ready &&
               renamed.get() == 200;
    }
};

// How many times the compare ran: each run logs the document's note count.
int compares_in(const std::string& log) {
    int count = 0;
    for (size_t at = log.find("Document contains "); at != std::string::npos;
         at = log.find("Document contains ", at + 1)) {
        ++count;
    }
    return count;
}

TEST_F(CompareRoomTest, RoomForACompareFitsNowLaterOrNeverAndItRunsOnce) {
    const int32_t client_sized = StoreDocument(false);
    const int32_t server_sized = StoreDocument(true);
    const struct {
        const char* name;
        int32_t id;
        bool client_notes;   // the description's notes give the operations
        int budget_eighths;  // the budget, in eighths of what the compare takes alone
        int other_eighths;   // held by another principal, in eighths of the budget
        bool freed_on_wait;  // the other gives its room back while the compare waits
        const char* outcome;
    } cases[] = {
        {"the description's operations fit now", client_sized, true, 32, 0, false,
         "status 200, compares 1, waits 0"},
        {"the description's operations fit later", client_sized, true, 32, 7, true,
         "status 200, compares 1, waits 1"},
        // More than one request may hold: refused at once, naming the limit.
        {"the description's operations never fit", client_sized, true, 4, 2, false,
         "status 413, compares 0, waits 0"},
        {"the server's operations fit now", server_sized, false, 32, 0, false,
         "status 200, compares 1, waits 0"},
        // Growing under the lock, the compare cannot wait for room.
        {"the server's operations fit later", server_sized, false, 32, 7, true,
         "status 503, compares 1, waits 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = description(c.id, c.client_notes);
        xHttpResponse reply;
        WaitingRoom alone(int64_t{1} << 30);
        ASSERT_EQ(Compare(body, alone, reply), 200);
        ASSERT_GT(alone.Most(), 2 * kMiB) << "the operations and their text take room";

        WaitingRoom room(alone.Most() * c.budget_eighths / 8);
        BodyReservation other("other");
        ASSERT_TRUE(other.Grow(room.Budget(), room.Budget().Limit() * c.other_eighths / 8));
        bool renamed = true;
        room.on_wait = [&] {
            if (c.freed_on_wait) {
                other.Clear();
            }
            // The document changes while the compare waits.
            renamed = renamed && Rename(c.id, "renamed while waiting");
        };
        qbtest::LogCapture log(5, 64 * kMiB);
        const int status = Compare(body, room, reply);
        EXPECT_EQ("status " + std::to_string(status) + ", compares " +
                      std::to_string(compares_in(log.Text())) + ", waits " +
                      std::to_string(room.waited),
                  c.outcome);
        EXPECT_TRUE(renamed) << "the document's lock is free while the compare waits";
        if (status == 200 && room.waited > 0) {
            EXPECT_NE(reply.GetBody().find("renamed while waiting"), std::string::npos)
                << "compared as the document is after the wait";
        }
        ASSERT_TRUE(Rename(c.id, "t"));
        close_all_documents();
    }
}

}  // namespace compare_room_test
