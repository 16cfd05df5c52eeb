#include "foundation/safe_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/test_support.h"

namespace {

TEST(SafeFile, ReplacesContentWithModeAndLeavesNoPart) {
    qbtest::TempDir dir;
    const std::string target = dir.File("doc.qbd");
    qbtest::write_file(target, "old content");
    qbtest::write_file(target + ".part", "stale leftover of a crash");
    chmod((target + ".part").c_str(), 0644);

    ASSERT_TRUE(write_file_safely(target, std::string("new")));
    EXPECT_EQ(qbtest::read_file(target), "new");
    EXPECT_EQ(qbtest::file_mode(target), 0600u);
    EXPECT_FALSE(std::filesystem::exists(target + ".part"));

    ASSERT_TRUE(write_file_safely(target, std::string("public"), 0644));
    EXPECT_EQ(qbtest::file_mode(target), 0644u);
}

TEST(SafeFile, ReplacementKeepsThePermissionBitsOfARegularFile) {
    qbtest::TempDir dir;
    const std::string target = dir.File("doc.qbd");
    qbtest::write_file(target, "old");
    struct Case {
        mode_t mode;
        mode_t kept;
    };
    // Set-id and sticky bits are not carried over to the new file.
    const Case cases[] = {{0640, 0640}, {0604, 0604}, {0777, 0777}, {04755, 0755}, {03770, 0770}};
    for (const Case& c : cases) {
        ASSERT_EQ(chmod(target.c_str(), c.mode), 0);
        EXPECT_EQ(replacement_file_mode(target), c.kept) << std::oct << c.mode;
    }
    // No file, or no regular one: owner only.
    EXPECT_EQ(replacement_file_mode(dir.File("missing.qbd")), 0600u);
    EXPECT_EQ(replacement_file_mode(dir.path()), 0600u);
}

TEST(SafeFile, AbortAndDestructionKeepTheOldFile) {
    qbtest::TempDir dir;
    const std::string target = dir.File("a.ini");
    qbtest::write_file(target, "old");
    {
        SafeFileWriter writer;
        ASSERT_TRUE(writer.Open(target));
        ASSERT_TRUE(writer.Write(std::string("half of the new")));
        EXPECT_TRUE(std::filesystem::exists(target + ".part"));
    }
    EXPECT_EQ(qbtest::read_file(target), "old");
    EXPECT_FALSE(std::filesystem::exists(target + ".part"));

    EXPECT_FALSE(write_file_safely(dir.File("missing/folder/x"), std::string("x")));
}

// A real write failure: the file size limit makes write() fail with EFBIG in a
// child process; the old content must survive and no ".part" stay behind.
TEST(SafeFile, FailedWriteKeepsTheOldFile) {
    qbtest::TempDir dir;
    const std::string target = dir.File("big.bin");
    qbtest::write_file(target, "old");
    EXPECT_TRUE(qbtest::run_with_file_size_limit(4096, [&] {
        std::string data(10000, 'x');
        SafeFileWriter writer;
        bool opened = writer.Open(target);
        bool wrote = writer.Write(data);
        bool committed = writer.Commit();
        return opened && !wrote && !committed && writer.Failed();
    }));
    EXPECT_EQ(qbtest::read_file(target), "old");
    EXPECT_FALSE(std::filesystem::exists(target + ".part"));
}

// A symbolic link planted at the ".part" name is replaced, not written through.
TEST(SafeFile, DoesNotFollowALinkAtThePartName) {
    qbtest::TempDir dir;
    const std::string target = dir.File("t");
    const std::string victim = dir.File("victim");
    qbtest::write_file(victim, "keep");
    ASSERT_EQ(symlink(victim.c_str(), (target + ".part").c_str()), 0);
    EXPECT_TRUE(write_file_safely(target, std::string("new")));
    EXPECT_EQ(qbtest::read_file(victim), "keep");
    EXPECT_EQ(qbtest::read_file(target), "new");
}

}  // namespace

// A ".part" file written by someone else (SQLite writes its own files) takes
// the target's name only through move_part_into_place; every failure leaves
// the target as it was and no ".part" behind.
TEST(SafeFile, MovesAPartWrittenElsewhereIntoPlace) {
    qbtest::TempDir dir;
    const std::string target = dir.File("doc.qbdb");
    EXPECT_EQ(part_path(target), target + ".part");
    qbtest::write_file(target, "old");

    qbtest::write_file(part_path(target), "new");
    EXPECT_EQ(move_part_into_place(target), PartMove::kDone);
    EXPECT_EQ(qbtest::read_file(target), "new");
    EXPECT_FALSE(std::filesystem::exists(part_path(target)));

    // No ".part" file at all.
    EXPECT_EQ(move_part_into_place(target), PartMove::kSyncFailed);
    EXPECT_EQ(qbtest::read_file(target), "new");

    // A folder in the target's place that the rename cannot replace.
    const std::string folder = dir.File("taken");
    std::filesystem::create_directories(folder + "/inside");
    qbtest::write_file(part_path(folder), "new");
    EXPECT_EQ(move_part_into_place(folder), PartMove::kRenameFailed);
    EXPECT_TRUE(std::filesystem::is_directory(folder + "/inside"));
    EXPECT_FALSE(std::filesystem::exists(part_path(folder)));
}
