/*
 * Drives File64 through real files, mostly in a temporary folder made for the test, and checks
 * return values, file contents and log text together. Open fixes path, access and disposition;
 * reads, writes, seeks and locks then act on that handle until Close or a move takes it away.
 * Tests that expect a message create a LogCapture before the call that logs it. The lock tests
 * open one file through several objects, and once from a forked child, so closing or unlocking in
 * the right order is part of what they check.
 */
#include "foundation/file64.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <type_traits>
#include <utility>

#include "foundation/disk_room.h"

#include "tests/support/test_support.h"

namespace {

using qbtest::LogCapture;
using qbtest::TempDir;

TEST(File64, OpenFollowsTheDisposition) {
    TempDir dir;
    const std::string existing = dir.File("existing");
    const std::string missing = dir.File("missing");
    struct Case {
        unsigned flags;
        bool on_existing;  // else on a missing name
        bool opens;
        const char* content_after;  // of the existing file; null: not checked
    } cases[] = {
        {kFileWrite, true, false, "old"},  // no disposition bit
        {kFileRead, true, false, "old"},
        {kFileWrite | kFileShareRead | kFileOpenAlways, true, true, "old"},   // 54
        {kFileWrite | kFileShareRead | kFileCreate, true, true, ""},          // 22
        {kFileRead | kFileShareRead | kFileOpenExisting, true, true, "old"},  // 37
        {kFileRead | kFileShareRead | kFileOpenExisting, false, false, nullptr},
        {kFileWrite | kFileOpenAlways, false, true, nullptr},  // 50 creates
        {kFileWrite | kFileCreate, false, true, nullptr},      // 18 creates
    };
    // Both names are reset for each case because earlier cases change them: flags 22 empty the
    // existing file, and flags 50 and 18 create the missing one.
    for (const Case& c : cases) {
        LogCapture capture(4);
        qbtest::write_file(existing, "old");
        std::filesystem::remove(missing);
        const std::string path = c.on_existing ? existing : missing;
        File64 file;
        EXPECT_EQ(file.Open(path, c.flags), c.opens) << "flags " << c.flags;
        EXPECT_EQ(file.IsOpen(), c.opens);
        if (c.opens) {
            EXPECT_TRUE(capture.Contains("Opened file handle"));
            EXPECT_EQ(file.GetPath(), path);
        } else {
            // The match starts at the quote that closes the error text, so the case holds whatever
            // reason the system gives for the refusal.
            EXPECT_TRUE(capture.Contains("' when opening file (" + path + ")\r\n"))
                << capture.Text();
        }
        // Close also runs after a refused open, so it must accept an object that holds no handle.
        file.Close();
        // The content separates opening from truncating: flags 54 succeed and leave "old", while
        // flags 22 succeed and leave an empty file.
        if (c.content_after != nullptr) {
            EXPECT_EQ(qbtest::read_file(existing), c.content_after) << "flags " << c.flags;
        }
        if (!c.on_existing) {
            // A refused open must not leave a new file behind: flags 37 on the missing name fail
            // and the name stays missing.
            EXPECT_EQ(std::filesystem::exists(missing), c.opens);
        }
    }
}

TEST(File64, CreatesWithTheGivenModeAndRefusesDirectories) {
    TempDir dir;
    // The umask decides the modes expected below, so it is fixed for the two creating opens. 022
    // takes away write permission for group and others, which cannot change 0600 but does shape
    // the 0644 of the default mode.
    const mode_t old = umask(022);
    File64 file;
    ASSERT_TRUE(file.Open(dir.File("private"), kFileWrite | kFileCreate, kFileModePrivate));
    // The object still holds "private" here: Open must work without a Close in between and take
    // over the new path.
    ASSERT_TRUE(file.Open(dir.File("public"), kFileWrite | kFileCreate));
    file.Close();
    umask(old);
    EXPECT_EQ(qbtest::file_mode(dir.File("private")), 0600u);
    EXPECT_EQ(qbtest::file_mode(dir.File("public")), 0644u);

    LogCapture capture(3);
    // On POSIX a plain read-only open of a directory succeeds, so this refusal needs a check in
    // Open itself. Opening for writing is refused by the system with the same error.
    EXPECT_FALSE(file.Open(dir.path(), kFileRead | kFileShareRead | kFileOpenExisting));
    EXPECT_FALSE(file.Open(dir.path(), kFileWrite | kFileOpenAlways));
    EXPECT_TRUE(capture.Contains("Error 'Is a directory' when opening file (" + dir.path()));
    // The failed opens keep the path of the last successful one.
    EXPECT_EQ(file.GetPath(), dir.File("public"));
}

TEST(File64, ReadWriteAndSixtyFourBitPositions) {
    TempDir dir;
    const std::string path = dir.File("big");
    File64 file;
    ASSERT_TRUE(file.Open(path, kFileRead | kFileWrite | kFileShareRead | kFileOpenAlways));
    EXPECT_EQ(file.Write("hello", 5), 5);
    EXPECT_EQ(file.Tell(), 5);
    // Writing nothing is a success of 0 bytes, distinct from the -1 of a failed write.
    EXPECT_EQ(file.Write("", 0), 0);

    // Positions past 4 GiB, and one whose low 32 bits are all ones (a sparse file).
    const int64_t all_ones = 0xFFFFFFFFLL;
    EXPECT_EQ(file.Seek(all_ones), all_ones);
    EXPECT_EQ(file.Tell(), all_ones);
    // This is 5 * 4294967296 + 3 = 21474836483. Its low half is just 3, so an offset cut to 32
    // bits would land inside "hello" and the sizes below would not match.
    const int64_t far = (int64_t{5} << 32) + 3;
    EXPECT_EQ(file.Seek(far), far);
    EXPECT_EQ(file.Write("end", 3), 3);
    EXPECT_EQ(file.GetSize(), far + 3);
    EXPECT_EQ(File64::GetFileSize(path), far + 3);
    EXPECT_TRUE(file.IsEOF());
    EXPECT_EQ(file.SeekToEnd(), far + 3);
    // A negative target is refused with -1. The next step seeks to 0 explicitly and so does not
    // depend on where the refused call left the position.
    EXPECT_EQ(file.Seek(-1), -1);

    ASSERT_EQ(file.Seek(0), 0);
    // Eight zeroed bytes for a read of five: Read is only asked for data, and the zeros end the
    // string for the comparison.
    char buffer[8] = {};
    EXPECT_EQ(file.Read(buffer, 5), 5);
    EXPECT_STREQ(buffer, "hello");
    EXPECT_FALSE(file.IsEOF());
    EXPECT_TRUE(file.Flush());

    ASSERT_EQ(file.Seek(far), far);
    std::string all = "x";
    // ReadAll appends to the string and returns the bytes it added: 3, although the string is then
    // 4 long. The limit of 100 is not reached, so the end of the file stops it.
    EXPECT_EQ(file.ReadAll(all, 100), 3);
    EXPECT_EQ(all, "xend");
    // At the end of the file Read gives 0; -1 is kept for errors, as on a closed object.
    EXPECT_EQ(file.Read(buffer, 8), 0);
}

// An object that was never opened answers each call with its failure value instead of crashing.
// Error 9 is EBADF on Linux. IsEOF is true here, so a loop that runs until the end of the file
// stops on a closed object too.
TEST(File64, ClosedObjectsFailQuietly) {
    LogCapture capture(3);
    File64 file;
    char byte;
    EXPECT_EQ(file.Read(&byte, 1), -1);
    EXPECT_TRUE(capture.Contains("Error 'Bad file descriptor' when reading file\r\n"));
    EXPECT_EQ(file.Write("x", 1), -1);
    EXPECT_TRUE(capture.Contains("Error: Error 9 writing to file handle"));
    EXPECT_EQ(file.GetSize(), -1);
    EXPECT_EQ(file.Tell(), -1);
    EXPECT_TRUE(file.IsEOF());
    EXPECT_FALSE(file.Lock(true));
    EXPECT_FALSE(file.IsLocked());
    EXPECT_FALSE(file.Flush());
    file.Unlock();
    file.Close();
}

// A failed write is logged and noted on the thread (disk_room.h), so that
// a save that failed in a format's own writes is answered by its cause.
TEST(File64, WriteFailureIsLoggedAtLevelTwoAndNoted) {
    LogCapture capture(2);
    File64 full;
    // On Linux this device opens normally and fails each write with ENOSPC, which is error 28, so
    // a full disk is played without filling one.
    ASSERT_TRUE(full.Open("/dev/full", kFileWrite | kFileOpenExisting));
    // Drops a failure that an earlier write may have noted on this thread, so that the value taken
    // at the end belongs to the write below.
    take_write_failure();
    EXPECT_EQ(full.Write("abc", 3), -1);
    EXPECT_TRUE(capture.Contains("Error: Error 28 writing to file handle"));
    EXPECT_TRUE(capture.Contains("[/dev/full]\r\n"));
    EXPECT_EQ(take_write_failure(), ENOSPC);
}

TEST(File64, ReadLineSplitsLinesAndLongLines) {
    TempDir dir;
    const std::string path = dir.File("lines");
    qbtest::write_file(path, "ab\r\ncd\n\nx\ry\n" + std::string(5000, 'L') + "\nlast");
    File64 file;
    ASSERT_TRUE(file.Open(path, kFileRead | kFileShareRead | kFileShareWrite | kFileOpenExisting));
    // ReadLine needs one byte for the terminator, so 4000 bytes hold 3999 characters. The line of
    // 5000 comes back in two calls, 3999 and then 5000 - 3999 = 1001, with no sign in the result
    // that the first piece was cut.
    char line[4000];
    EXPECT_EQ(file.ReadLine(line, sizeof(line)), 2);
    EXPECT_STREQ(line, "ab");
    EXPECT_EQ(file.ReadLine(line, sizeof(line)), 2);
    EXPECT_STREQ(line, "cd");
    EXPECT_EQ(file.ReadLine(line, sizeof(line)), 0);  // an empty line, not the end
    EXPECT_FALSE(file.IsEOF());
    EXPECT_EQ(file.ReadLine(line, sizeof(line)), 3);
    EXPECT_STREQ(line, "x\ry");  // only a CR right before the LF goes
    EXPECT_EQ(file.ReadLine(line, sizeof(line)), 3999);
    EXPECT_EQ(std::string(line), std::string(3999, 'L'));
    EXPECT_EQ(file.ReadLine(line, sizeof(line)), 1001);
    EXPECT_EQ(std::string(line), std::string(1001, 'L'));
    EXPECT_EQ(file.ReadLine(line, sizeof(line)), 4);
    EXPECT_STREQ(line, "last");
    // The same 0 as for the empty line above, but now IsEOF is true. A reading loop has to ask
    // IsEOF, since the length alone cannot tell an empty line from the end.
    EXPECT_EQ(file.ReadLine(line, sizeof(line)), 0);
    EXPECT_STREQ(line, "");
    EXPECT_TRUE(file.IsEOF());
}

TEST(File64, LocksConflictBetweenHandles) {
    TempDir dir;
    const std::string path = dir.File("doc");
    qbtest::write_file(path, "document");
    LogCapture capture(4);
    const unsigned rw = kFileRead | kFileWrite | kFileShareRead | kFileOpenExisting;  // 39
    File64 first;
    // Both objects live in one process, so the lock has to belong to the open handle. Classic
    // POSIX record locks belong to the process and would let the second object through.
    File64 second;
    ASSERT_TRUE(first.Open(path, rw));
    ASSERT_TRUE(
        second.Open(path, kFileRead | kFileShareRead | kFileShareWrite | kFileOpenExisting));

    EXPECT_TRUE(first.Lock(true));
    EXPECT_TRUE(first.IsLocked());
    // An exclusive lock keeps out both kinds, so the shared request fails as well.
    EXPECT_FALSE(second.Lock(true));
    EXPECT_FALSE(second.Lock(false));
    first.Unlock();
    EXPECT_TRUE(capture.Contains("Unlocked file handle"));

    // Shared locks coexist; a second lock on one object reports it was locked.
    EXPECT_TRUE(first.Lock(false));
    EXPECT_TRUE(capture.Contains("exclusive=0, already locked=0 [" + path + "]\r\n"));
    // Locking again on the same object succeeds; only the "already locked" figure in the log goes
    // from 0 to 1.
    EXPECT_TRUE(first.Lock(false));
    EXPECT_TRUE(capture.Contains("exclusive=0, already locked=1 [" + path + "]\r\n"));
    EXPECT_TRUE(second.Lock(false));
    EXPECT_FALSE(first.Lock(true));  // the other handle's shared lock conflicts
    second.Close();

    // Closing drops the lock; a reopened object starts unlocked.
    first.Close();
    EXPECT_FALSE(first.IsLocked());
    ASSERT_TRUE(first.Open(path, rw));
    EXPECT_FALSE(first.IsLocked());
    EXPECT_TRUE(first.Lock(true));
    EXPECT_TRUE(capture.Contains("exclusive=1, already locked=0 [" + path + "]\r\n"));

    // A write-only handle still takes both kinds of lock.
    File64 writer;
    // The first object still holds its exclusive lock, and a locked file refuses to be opened for
    // writing, so it must be closed before the writer can open.
    first.Close();
    ASSERT_TRUE(writer.Open(path, kFileWrite | kFileShareRead | kFileOpenAlways));
    EXPECT_TRUE(writer.Lock(false));
    // The change from shared to exclusive works here because no other handle holds a lock, unlike
    // the attempt on the first object above.
    EXPECT_TRUE(writer.Lock(true));
}

// A file locked through one handle cannot be opened for writing through
// another, so it can be neither truncated nor overwritten; reading still works.
TEST(File64, LockedFileRefusesWriters) {
    TempDir dir;
    const std::string path = dir.File("kept");
    qbtest::write_file(path, "kept document");
    File64 keeper;
    ASSERT_TRUE(keeper.Open(path, kFileRead | kFileWrite | kFileShareRead | kFileOpenExisting));
    // A shared lock is enough to keep writers out; the keeper does not need an exclusive one.
    ASSERT_TRUE(keeper.Lock(false));

    LogCapture capture(3);
    File64 other;
    // 0x16 is 22, which truncates; 0x36 is 54, which opens or creates; 0x26 and 0x37 are 38 and
    // 55, two more combinations that include writing.
    for (unsigned flags : {0x16u, 0x26u, 0x36u, 0x37u}) {
        EXPECT_FALSE(other.Open(path, flags)) << flags;
    }
    EXPECT_TRUE(capture.Contains("Error 'The file is locked by another handle' when opening file"));
    // Checks the order inside Open: with flags 0x16 the lock must be tested before the file is
    // truncated, or the content would be gone although the open was refused.
    EXPECT_EQ(qbtest::read_file(path), "kept document");
    EXPECT_TRUE(other.Open(path, kFileRead | kFileShareRead | kFileShareWrite | kFileOpenExisting));

    keeper.Close();
    // The flags are those of 0x16 again. With the keeper closed they succeed and empty the file,
    // so the lock alone caused the refusals.
    EXPECT_TRUE(other.Open(path, kFileWrite | kFileShareRead | kFileCreate));
    EXPECT_EQ(File64::GetFileSize(path), 0);
}

TEST(File64, LocksConflictWithAnotherProcess) {
    TempDir dir;
    const std::string path = dir.File("shared");
    qbtest::write_file(path, "x");
    File64 file;
    ASSERT_TRUE(file.Open(path, kFileRead | kFileWrite | kFileShareRead | kFileOpenExisting));
    ASSERT_TRUE(file.Lock(true));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child reports only through its exit code: 0 when its open worked and its lock was
    // refused. The open is checked separately because a failed open would also leave it without a
    // lock. _exit skips destructors and the test framework's own shutdown, which belong to the
    // parent.
    if (child == 0) {
        File64 mine;
        const bool opened =
            mine.Open(path, kFileRead | kFileShareRead | kFileShareWrite | kFileOpenExisting);
        const bool locked = opened && mine.Lock(false);
        mine.Detach();  // leave the descriptor to _exit
        _exit(opened && !locked ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A move hands the handle and its lock over; the source is left closed with
// its path. Copying does not compile.
TEST(File64, MovesHandOverTheLockedHandle) {
    static_assert(!std::is_copy_constructible_v<File64> && !std::is_copy_assignable_v<File64>);
    TempDir dir;
    const std::string path = dir.File("handover");
    qbtest::write_file(path, "abc");
    File64 kept;
    {
        // The source lives in an inner block so that its destructor runs before the checks:
        // destroying a moved-from object must not close the handle or drop the lock it gave away.
        File64 stage;
        ASSERT_TRUE(stage.Open(path, kFileRead | kFileWrite | kFileShareRead | kFileOpenExisting));
        ASSERT_TRUE(stage.Lock(true));
        kept = std::move(stage);
        EXPECT_FALSE(stage.IsOpen());  // NOLINT(bugprone-use-after-move): what a move leaves
        EXPECT_EQ(stage.GetPath(), path);
    }
    EXPECT_TRUE(kept.IsOpen());
    EXPECT_TRUE(kept.IsLocked());
    char buffer[4] = {};
    EXPECT_EQ(kept.Read(buffer, 3), 3);
    EXPECT_STREQ(buffer, "abc");

    File64 other;
    ASSERT_TRUE(other.Open(path, kFileRead | kFileShareRead | kFileShareWrite | kFileOpenExisting));
    // IsLocked alone could be a copied flag. A refusal to a second handle shows that the lock
    // itself survived the move, and the success after Close shows that it went with the handle.
    EXPECT_FALSE(other.Lock(false));
    kept.Close();
    EXPECT_TRUE(other.Lock(false));
}

TEST(File64, RemoveExistsAndSizes) {
    TempDir dir;
    const std::string file = dir.File("file");
    const std::string read_only = dir.File("read-only");
    const std::string link = dir.File("dangling");
    qbtest::write_file(file, "12345");
    qbtest::write_file(read_only, "r");
    // Deleting a file on POSIX needs write permission on its folder, not on the file, so mode 0444
    // must not stop Remove.
    chmod(read_only.c_str(), 0444);
    ASSERT_EQ(symlink(dir.File("nowhere").c_str(), link.c_str()), 0);

    EXPECT_TRUE(File64::Exists(file));
    EXPECT_TRUE(File64::Exists(dir.path()));
    EXPECT_FALSE(File64::Exists(dir.File("nothing")));
    EXPECT_EQ(File64::GetFileSize(file), 5);
    EXPECT_EQ(File64::GetFileSize(dir.File("nothing")), -1);
    EXPECT_GT(File64::GetDiskFreeSpace(dir.path()), 0);
    EXPECT_EQ(File64::GetDiskFreeSpace(dir.File("nothing")), -1);

    EXPECT_TRUE(File64::Remove(file));
    EXPECT_FALSE(File64::Exists(file));
    EXPECT_TRUE(File64::Remove(read_only));
    EXPECT_FALSE(File64::Exists(read_only));
    EXPECT_TRUE(File64::Remove(link));
    // Asks about the link itself. A check that follows links would report a dangling one as
    // missing even if Remove had done nothing.
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    // A name that is already gone counts as removed, even when its parent folder does not exist.
    // False is left for something that is still there, such as the folder below.
    EXPECT_TRUE(File64::Remove(dir.File("nothing")));
    EXPECT_TRUE(File64::Remove(dir.File("nothing/below")));
    EXPECT_FALSE(File64::Remove(dir.path()));  // a directory is not a file
    EXPECT_TRUE(File64::Exists(dir.path()));
}

TEST(File64, ErrorTexts) {
    EXPECT_EQ(File64::GetErrorText(0), "");
    EXPECT_EQ(File64::GetErrorText(ENOENT), "No such file or directory");
    EXPECT_EQ(File64::GetErrorText(EACCES), "Permission denied");
    // Codes the system does not know get the number in the text. It is printed unsigned, so
    // 0xFFFFFFFF reads 4294967295 and not -1.
    EXPECT_EQ(File64::GetErrorText(123456), "System error (123456)");
    EXPECT_EQ(File64::GetErrorText(0xFFFFFFFFu), "System error (4294967295)");
}

}  // namespace
