#include "server/document_routes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/server/route_test_support.h"

namespace {

namespace fs = std::filesystem;
using qbtest::RouteTest;

TEST(UploadDocumentId, ReadsTheLeadingNumberOfTheLastSegment) {
    const struct {
        const char* url;
        int64_t id;
    } cases[] = {
        {"/document/upload/7", 7},
        {"/document/upload/7/", 7},
        {"/document/upload", 0},
        {"/document/upload/", 0},
        {"/document/upload/12abc", 12},
        {"/document/upload/x12", 0},
        {"/document/upload/-3", -3},
        // Beyond 32 bits: no row has it, and it must not wrap onto one.
        {"/document/upload/4294967297", 4294967297},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(upload_document_id(c.url), c.id) << c.url;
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
