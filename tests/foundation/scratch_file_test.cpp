#include "foundation/scratch_file.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/disk_room.h"

#include "tests/support/test_support.h"

namespace {

// A scratch file keeps what is appended, reads it back from any offset,
// leaves no name in its folder, and fails cleanly without a folder.
TEST(ScratchFile, KeepsWhatIsAppendedAndLeavesNoNameBehind) {
    qbtest::TempDir dir;
    ScratchFile file;
    ASSERT_TRUE(file.Open(dir.path()));
    std::string expected;
    for (int i = 0; i < 300; ++i) {
        const std::string piece(static_cast<size_t>(1000 + i), static_cast<char>('a' + i % 26));
        ASSERT_TRUE(file.Append(piece.data(), piece.size()));
        expected += piece;
    }
    EXPECT_EQ(file.Size(), static_cast<int64_t>(expected.size()));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

    std::string all;
    ASSERT_TRUE(file.ReadAll(all));
    EXPECT_EQ(all, expected);
    char buffer[64];
    const int64_t offset = 123457;
    ASSERT_EQ(file.ReadAt(offset, buffer, sizeof buffer), static_cast<int64_t>(sizeof buffer));
    EXPECT_EQ(std::string(buffer, sizeof buffer), expected.substr(offset, sizeof buffer));
    EXPECT_EQ(file.ReadAt(file.Size(), buffer, sizeof buffer), 0);

    ScratchFile nowhere;
    EXPECT_FALSE(nowhere.Open(dir.File("missing")));
    EXPECT_FALSE(nowhere.Append("x", 1));
    EXPECT_EQ(nowhere.ReadAt(0, buffer, 1), -1);
}

// A write that fails partway (here past the process's file size limit, as a
// full disk fails one) ends the file: the call fails with the error, its
// bytes are not counted even when some reached the file, every later call
// fails, and the thread has the failure noted.
TEST(ScratchFile, AFailedWriteEndsTheFileAndCountsNoneOfItsBytes) {
    struct Case {
        const char* name;
        std::vector<size_t> pieces;  // appended in turn; the last one fails
        int64_t size_after;          // Size once the last one failed
    };
    constexpr rlim_t kLimit = 64 * 1024;
    const Case cases[] = {
        {"the first piece", {kLimit + 1}, 0},
        {"a later piece", {40000, 25536, 1}, 65536},
        {"a short write: part of the piece reaches the file", {40000, 40000}, 40000},
    };
    for (const Case& c : cases) {
        qbtest::TempDir dir;
        ScratchFile file;
        ASSERT_TRUE(file.Open(dir.path())) << c.name;
        struct rlimit old;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        struct rlimit small = old;
        small.rlim_cur = kLimit;
        void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
        take_write_failure();
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        std::vector<bool> appended;
        for (size_t piece : c.pieces) {
            const std::string bytes(piece, 'x');
            appended.push_back(file.Append(bytes.data(), bytes.size()));
        }
        const bool after = file.Append("y", 1);
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, old_handler);

        for (size_t i = 0; i + 1 < appended.size(); ++i) {
            EXPECT_TRUE(appended[i]) << c.name << ", piece " << i;
        }
        EXPECT_FALSE(appended.back()) << c.name;
        EXPECT_FALSE(after) << c.name;
        EXPECT_EQ(file.Size(), c.size_after) << c.name;
        EXPECT_EQ(file.Error(), EFBIG) << c.name;
        EXPECT_EQ(take_write_failure(), EFBIG) << c.name;
        EXPECT_EQ(take_write_failure(), 0) << c.name;
    }
}

}  // namespace
