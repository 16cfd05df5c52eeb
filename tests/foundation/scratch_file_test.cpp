#include "foundation/scratch_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

}  // namespace
