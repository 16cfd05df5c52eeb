/*
 * Tests the parsing of upload URLs, an upload whose database update fails, and the memory a
 * document listing reserves. The parser runs on plain strings, while the other tests open a
 * session and create a document first, since upload and list work on its row. That first document
 * gets id 1, which the upload URLs rely on.
 */
#include "server/document_routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>

#include "tests/net/budget_build_room.h"
#include "tests/server/route_test_support.h"

namespace {

namespace fs = std::filesystem;
using qbtest::RouteTest;

TEST(UploadDocumentId, OnlyTheRouteTheIdAndOneSlash) {
    // The large ids probe integer limits: 4294967297 is 2^32 + 1 and would pass as 1 if cut to 32
    // bits, and 9223372036854775808 is one past the largest int64_t. "%37" is an escaped "7", so
    // the id must be matched without URL decoding.
    const struct {
        const char* url;
        int32_t id;  // 0: refused
    } cases[] = {
        {"/document/upload/7", 7},
        {"/document/upload/7/", 7},
        {"/document/upload/2147483647", 2147483647},
        {"/document/upload", 0},
        {"/document/upload/", 0},
        {"/document/upload/7//", 0},
        {"/document/upload/1abc", 0},
        {"/document/upload/01", 0},
        {"/document/upload/1?x=1", 0},
        {"/document/upload/1/?x=1", 0},
        {"/document/upload/x12", 0},
        {"/document/upload/-1", 0},
        {"/document/upload/0", 0},
        {"/document/upload/4294967297", 0},
        {"/document/upload/9223372036854775808", 0},
        {"/document/upload/7/8", 0},
        {"/document/upload/%37", 0},
        {"/other/upload/7", 0},
    };
    for (const auto& c : cases) {
        // An empty result reads as 0, which can stand for a refusal because no accepted row has
        // that id.
        EXPECT_EQ(upload_document_id(c.url).value_or(0), c.id) << c.url;
    }
}

class DocumentRoutesTest : public RouteTest {
  protected:
    // Counts regular files directly in dir, without descending into subdirectories; a missing dir
    // throws.
    size_t FilesIn(const std::string& dir) const {
        size_t count = 0;
        for (const auto& entry : fs::directory_iterator(dir)) {
            count += entry.is_regular_file() ? 1 : 0;
        }
        return count;
    }
};

TEST_F(DocumentRoutesTest, UploadThatCannotBeRecordedLeavesNoFileBehind) {
    const std::string session = Session(1, "admin");
    xHttpResponse reply;
    ASSERT_EQ(Call(handle_document_create, "/document/create",
                   "{\"name\":\"a.qbd\",\"uid\":\"u\",\"title\":\"t\"}", session, &reply),
              200);
    ASSERT_EQ(reply.GetBody(), "{\"id\":1}");
    // The trigger aborts updates only, so the row made above stays readable and the upload fails
    // when it changes that row.
    ASSERT_EQ(Sql("CREATE TRIGGER no_upd BEFORE UPDATE ON DOCUMENTS BEGIN SELECT RAISE(ABORT, "
                  "'x'); END;"),
              "");
    EXPECT_EQ(Call(handle_document_upload, "/document/upload/1", "content", session), 500);
    EXPECT_EQ(FilesIn(Temp()), 0u);
    EXPECT_EQ(FilesIn(Store()), 0u);

    // Repeating the same upload without the trigger ties the 500 to it, and shows that the failed
    // attempt left the document open to another try.
    ASSERT_EQ(Sql("DROP TRIGGER no_upd"), "");
    EXPECT_EQ(Call(handle_document_upload, "/document/upload/1", "content", session), 201);
    EXPECT_EQ(FilesIn(Temp()), 0u);
    EXPECT_EQ(FilesIn(Store()), 1u);
}

// The list reads the rows only in room held for all of them, and builds its
// text in room beside them: a listing too large for the budget is answered
// 503 rather than held in memory uncounted.
TEST_F(DocumentRoutesTest, TheListHoldsItsRowsInRoomTakenBeforeTheyAreRead) {
    constexpr int64_t kMiB = 1024 * 1024;
    const std::string session = Session(1, "admin");
    const std::string title(2 * kMiB, 't');
    ASSERT_EQ(Call(handle_document_create, "/document/create",
                   "{\"name\":\"a.qbd\",\"uid\":\"u\",\"title\":\"" + title + "\"}", session),
              200);
    const auto list = [&](int64_t budget, xHttpResponse& response) {
        BudgetBuildRoom room(budget);
        // Another principal holds room: the listing is not alone in it.
        BodyReservation other("other");
        EXPECT_TRUE(other.Grow(room.Budget(), budget / 2));
        xHttpRequest request;
        request.header.SetUrl("/document/list");
        request.header.SetHeader("Auth", "session=" + session);
        request.SetReplyBuildRoom(&room);
        xSSLSocket socket;
        handle_document_list(socket, request, response);
        request.SetReplyBuildRoom(nullptr);
        return room.Asked();
    };
    xHttpResponse listed;
    const std::vector<int64_t> asked = list(64 * kMiB, listed);
    ASSERT_EQ(listed.header.GetStatusCode(), 200);
    EXPECT_NE(listed.GetBody().find(title), std::string::npos);
    // Guards front() and the dereferenced max_element below, which need at least one ask.
    ASSERT_FALSE(asked.empty());
    EXPECT_GE(asked.front(), 2 * kMiB) << "the rows' room comes first";
    // Asks are compared as running totals: with 2 MiB asked for the rows, a later ask must reach
    // at least 4 MiB.
    EXPECT_GE(*std::max_element(asked.begin(), asked.end()),
              asked.front() + static_cast<int64_t>(title.size()))
        << "the text is counted beside the rows";

    xHttpResponse refused;
    // The other principal holds 4 of the 8 MiB. The remaining 4 cannot take the rows, the title
    // again in the text, and the JSON around it.
    list(8 * kMiB, refused);
    EXPECT_EQ(refused.header.GetStatusCode(), 503);
}

}  // namespace
