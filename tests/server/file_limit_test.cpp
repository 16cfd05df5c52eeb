#include "server/file_limit.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// The connections, at their two files each, the open documents at theirs and
// the reserve stay within the file limit.
TEST(FileLimit, ConnectionsGetWhatDocumentsAndTheReserveLeave) {
    const struct {
        int64_t limit;
        int64_t cap;
    } cases[] = {
        {-1, 4096}, {0, 1}, {256, 32}, {1024, 224}, {10000, 3944}, {65536, 4096}, {INT64_MAX, 4096},
    };
    for (const auto& c : cases) {
        const int64_t cap = connection_cap(c.limit, 4096);
        EXPECT_EQ(cap, c.cap) << c.limit;
        if (c.limit >= 256) {
            EXPECT_LE(cap * kFilesPerConnection +
                          int64_t{open_document_cap(c.limit)} * kFilesPerDocument + kFileReserve,
                      c.limit)
                << c.limit;
        }
    }
}

}  // namespace
