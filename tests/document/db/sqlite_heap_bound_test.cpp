// The process-wide bound on SQLite's memory: what it allows on a machine,
// and an allocation past it failing the statement (SQLITE_NOMEM) while the
// same statement runs under a larger bound.

#include "document/db/sqlite_heap_bound.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "document/db/cpp_sqlite3.h"

namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kGiB = int64_t{1} << 30;

TEST(SqliteHeapBound, HalfTheMachineAndNeverLessThanTheLargestStatement) {
    const struct {
        int64_t physical;
        int64_t value;
        int64_t bound;
    } cases[] = {
        {16 * kGiB, 64 * kMiB, 8 * kGiB},
        {-1, 64 * kMiB, 4 * kGiB},  // unknown memory
        {0, 64 * kMiB, 4 * kGiB},
        {kGiB, 1000000000, 3000000000 + 64 * kMiB},  // the largest value must fit
        {4 * kGiB, int64_t{1} << 40, 3 * int64_t{INT32_MAX} + 64 * kMiB},
        {16 * kGiB, -5, 8 * kGiB},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sqlite_heap_bound_for(c.physical, c.value), c.bound)
            << c.physical << " " << c.value;
    }
    EXPECT_GT(physical_memory_bytes(), 0);
}

TEST(SqliteHeapBound, AnAllocationPastTheBoundFailsTheStatement) {
    // The allocator is SQLite's only before it starts: this process starts
    // it anew (its own test process; nothing of SQLite is alive here).
    ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);
    ASSERT_TRUE(install_sqlite_heap_bound(32 * kMiB));
    ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);
    EXPECT_EQ(sqlite_heap_bound(), 32 * kMiB);
    {
        CppSQLite3DB db;
        CppSQLite3Exception err;
        ASSERT_TRUE(db.Open(":memory:", &err)) << err.Message();
        EXPECT_GT(sqlite_heap_used(), 0);
        EXPECT_LE(sqlite_heap_used(), 32 * kMiB);
        // 20 MB of random bytes and their 40 MB of hex: past the bound.
        const char* sql = "SELECT length(hex(randomblob(20000000)))";
        CppSQLite3Exception big;
        EXPECT_EQ(db.ExecuteScalar(sql, &big), -1);
        EXPECT_EQ(big.Code() & 0xff, SQLITE_NOMEM) << big.Message();
        EXPECT_LE(sqlite_heap_used(), 32 * kMiB);

        // The connection goes on; under a larger bound the statement runs.
        ASSERT_TRUE(install_sqlite_heap_bound(256 * kMiB));
        CppSQLite3Exception fits;
        EXPECT_EQ(db.ExecuteScalar(sql, &fits), 40000000) << fits.Message();
        EXPECT_EQ(db.ExecuteScalar("SELECT 1", &fits), 1);
    }
    // Closed: what SQLite holds is back to little.
    EXPECT_LT(sqlite_heap_used(), 4 * kMiB);

    // Threads that allocate and free, and end: the count gets back all
    // they took (their blocks and the credit they kept), so a server whose
    // threads come and go never drifts towards its bound.
    const int64_t before = sqlite_heap_used();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            CppSQLite3DB db;
            CppSQLite3Exception err;
            if (!db.Open(":memory:", &err)) {
                return;
            }
            db.Execute("CREATE TABLE t (a)", &err);
            for (int i = 0; i < 50; ++i) {
                db.Execute("INSERT INTO t VALUES (randomblob(100000))", &err);
                db.Execute("DELETE FROM t WHERE rowid % 3 = 0", &err);
            }
            EXPECT_EQ(err.Code(), 0) << err.Message();
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_LE(sqlite_heap_used(), before + 2 * kMiB);
    // Unbounded again for anything else this process runs.
    ASSERT_TRUE(install_sqlite_heap_bound(-1));
    EXPECT_EQ(sqlite_heap_bound(), -1);
}

}  // namespace
