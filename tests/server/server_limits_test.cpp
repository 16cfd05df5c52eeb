/*
 * Feeds a table of settings and machine figures through derive_server_limits and compares each
 * derived limit with a worked number. The loop copies a row's three settings into a
 * ServerSettings, derives once and checks the result. Rows share no state, and the trace names the
 * row that failed.
 */
#include "server/server_limits.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "server/server_config.h"

namespace {

// 64-bit, so that products such as 16 * kGiB in the table do not overflow an int.
constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kGiB = int64_t{1} << 30;

// Settings and machine in, every derived limit out: the defaults, the
// smallest and largest settings the server accepts, and values outside that
// range, which are brought into it.
TEST(ServerLimits, DerivedFromTheSettingsAndTheMachine) {
    const struct {
        const char* name;
        int64_t request_bytes;
        int64_t inflate_ratio;
        int64_t open_document_bytes;
        MachineResources machine;
        // Expected.
        int64_t body;
        // The figures are four times the body limit but at least 4 GiB: 16 GiB gives 64 GiB, while
        // 1 byte still gives 4 GiB.
        int64_t file_budget;
        int64_t connections;
        int open_documents;
        // A positive setting is taken as it is, such as 7. Zero or less means a quarter of the
        // memory, so 8 GiB gives 2 GiB; with unknown memory it is 1 GiB.
        int64_t open_bytes;
        int64_t ratio;
        int64_t sql_value;
        // Half the memory, unless three of the largest SQL values plus 64 MiB need more, as in the
        // 2 GiB row.
        int64_t heap;
    } cases[] = {
        {"defaults, 8 GiB, 1024 files",
         kDefaultMaxRequestBytes,
         kDefaultMaxInflateRatio,
         0,
         {1024, 8 * kGiB},
         kGiB,
         4 * kGiB,
         224,
         256,
         2 * kGiB,
         64,
         kGiB + kMiB,
         4 * kGiB},
        {"smallest, machine unknown",
         1,
         1,
         0,
         {-1, -1},
         1,
         4 * kGiB,
         4096,
         256,
         kGiB,
         1,
         64 * kMiB,
         4 * kGiB},
        {"largest, 2 GiB, 256 files",
         16 * kGiB,
         65536,
         7,
         {256, 2 * kGiB},
         16 * kGiB,
         64 * kGiB,
         32,
         64,
         7,
         65536,
         INT32_MAX,
         3 * int64_t{INT32_MAX} + 64 * kMiB},
        {"below the range, no files",
         -5,
         0,
         -1,
         {0, 8 * kGiB},
         1,
         4 * kGiB,
         1,
         1,
         2 * kGiB,
         1,
         64 * kMiB,
         4 * kGiB},
        {"above the range",
         INT64_MAX,
         INT64_MAX,
         INT64_MAX,
         {INT64_MAX, INT64_MAX},
         16 * kGiB,
         64 * kGiB,
         4096,
         1024,
         INT64_MAX,
         65536,
         INT32_MAX,
         INT64_MAX / 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerSettings settings;
        settings.max_request_bytes = c.request_bytes;
        settings.max_inflate_ratio = c.inflate_ratio;
        settings.max_open_document_bytes = c.open_document_bytes;
        const ServerLimits limits = derive_server_limits(settings, c.machine);
        EXPECT_EQ(limits.max_body_bytes, c.body);
        EXPECT_EQ(limits.file_body_budget, c.file_budget);
        EXPECT_EQ(limits.max_connections, c.connections);
        EXPECT_EQ(limits.max_open_documents, c.open_documents);
        EXPECT_EQ(limits.max_open_document_bytes, c.open_bytes);
        EXPECT_EQ(limits.sqlite_heap_bytes, c.heap);
        // A stored document makes, and a change writes, no more than a
        // request could carry.
        EXPECT_EQ(limits.documents.max_inflate_ratio, c.ratio);
        EXPECT_EQ(limits.documents.max_inflated_bytes, c.body);
        EXPECT_EQ(limits.documents.max_sql_value_bytes, c.sql_value);
        EXPECT_EQ(limits.documents.write_allowance, c.body);
        // The same constant is expected in each row, whatever the settings.
        EXPECT_EQ(limits.documents.inflate_allowance, DocumentLoadLimits::kDefaultInflateAllowance);
    }
}

}  // namespace
