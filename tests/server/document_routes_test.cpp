#include "server/document_routes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/server/route_test_support.h"

namespace {

namespace fs = std::filesystem;
using qbtest::RouteTest;

TEST(UploadDocumentId, OnlyTheRouteTheIdAndOneSlash) {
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
        EXPECT_EQ(upload_document_id(c.url).value_or(0), c.id) << c.url;
    }
}

class DocumentRoutesTest : public RouteTest {
  protected:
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
    ASSERT_EQ(Sql("CREATE TRIGGER no_upd BEFORE UPDATE ON DOCUMENTS BEGIN SELECT RAISE(ABORT, "
                  "'x'); END;"),
              "");
    EXPECT_EQ(Call(handle_document_upload, "/document/upload/1", "content", session), 500);
    EXPECT_EQ(FilesIn(Temp()), 0u);
    EXPECT_EQ(FilesIn(Store()), 0u);

    ASSERT_EQ(Sql("DROP TRIGGER no_upd"), "");
    EXPECT_EQ(Call(handle_document_upload, "/document/upload/1", "content", session), 201);
    EXPECT_EQ(FilesIn(Temp()), 0u);
    EXPECT_EQ(FilesIn(Store()), 1u);
}

}  // namespace
