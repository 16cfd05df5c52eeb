/*
 * Checks the log from the text of one line up to delivery among several threads and processes. A
 * line is formatted with a time stamp and then offered to the memory ring, the file and the
 * console, where a target takes it when the line's level does not exceed its own. Targets and the
 * ring are process-wide state, so what one test adds would reach the next unless it is removed.
 * Later tests cover locked file names, a full device, targets that change under load and lines
 * collected in a batch.
 */
#include "foundation/debug_log.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/circular_buffer.h"
#include "foundation/disk_room.h"
#include "foundation/file64.h"
#include "tests/foundation/log_test_support.h"

namespace {

using qbtest::LogCapture;
using qbtest::TempDir;

// The attribute lets the compiler check callers' arguments against the format, counted from 1:
// format is parameter 2 and the values start at 3. GCC does not take it in this place on a
// definition, hence the separate declaration.
std::string make_line(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

std::string make_line(int level, const char* format, ...) {
    char buffer[kLogLineSize];
    va_list args;
    va_start(args, format);
    format_log_line(level, buffer, kLogLineSize, format, args);
    va_end(args);
    return buffer;
}

TEST(DebugLog, FormatsLineEndsAndErrorWord) {
    // Levels 1 and 2 get the word Error, levels 3 to 5 do not. Just a final line feed becomes CR
    // LF: in a, LF, b, LF the first LF stays bare. A text without a line end gets none, and an
    // empty error line is stamp and word alone.
    struct Case {
        int level;
        const char* text;
        const char* expected;  // after the 13-character time stamp
    } cases[] = {
        {2, "x\n", "Error: x\r\n"}, {1, "x\n", "Error: x\r\n"}, {3, "x\n", "x\r\n"},
        {4, "no end", "no end"},    {5, "a\nb\n", "a\nb\r\n"},  {4, "a\nb", "a\nb"},
        {4, "\n", "\r\n"},          {2, "", "Error: "},
    };
    for (const Case& c : cases) {
        const std::string line = make_line(c.level, "%s", c.text);
        ASSERT_GE(line.size(), 13u) << c.text;
        EXPECT_TRUE(qbtest::starts_with_time_stamp(line)) << line;
        EXPECT_EQ(line.substr(13), c.expected) << "level " << c.level;
    }
}

TEST(DebugLog, CutsLongTextToTheLineBuffer) {
    const std::string letters(20000, 'a');
    // 13 stamp characters, 10009 letters, the spare byte for CR and the terminator make 10024
    // bytes; a change of kLogLineSize moves these counts. The word Error with its colon and space
    // takes 7 letters away, hence 10002.
    EXPECT_EQ(make_line(4, "%s", letters.c_str()).substr(13), std::string(10009, 'a'));
    EXPECT_EQ(make_line(2, "%s", letters.c_str()).substr(13), "Error: " + std::string(10002, 'a'));

    // The byte kept free holds the CR: a text that fills the buffer exactly
    // still ends in CR LF, one letter more loses its line feed.
    const std::string fits = std::string(10008, 'b') + "\n";
    EXPECT_EQ(make_line(4, "%s", fits.c_str()).substr(13), std::string(10008, 'b') + "\r\n");
    const std::string over = std::string(10009, 'b') + "\n";
    EXPECT_EQ(make_line(4, "%s", over.c_str()).substr(13), std::string(10009, 'b'));
}

TEST(DebugLog, TimeStampIsTheLocalTime) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        // A stamp in another zone within the same second must not leave its
        // zone behind for the next one.
        setenv("TZ", "UTC0", 1);
        tzset();
        // The stamp's clock: time() may lag it by a tick.
        const auto now = [] {
            struct timespec ts;
            clock_gettime(CLOCK_REALTIME, &ts);
            return ts.tv_sec;
        };
        const time_t before = now();
        char stamp[kLogTimeLength + 1];
        format_log_time(stamp);
        setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
        tzset();
        // At 12:00:00 UTC in winter this stamp has to read 07:00:00; an hour cached from the first
        // call would still read 12.
        format_log_time(stamp);
        const time_t after = now();
        if (before != after) {
            continue;  // a second boundary passed; try again
        }
        ASSERT_TRUE(qbtest::starts_with_time_stamp(stamp)) << stamp;
        ASSERT_EQ(strlen(stamp), 13u);
        struct tm local;
        localtime_r(&before, &local);
        char expected[16];
        snprintf(expected, sizeof(expected), "%02d:%02d:%02d.", local.tm_hour, local.tm_min,
                 local.tm_sec);
        EXPECT_EQ(std::string(stamp, 9), expected);
        return;
    }
    FAIL() << "the clock kept crossing second boundaries";
}

TEST(DebugLog, DebugLogFormatBuildsALevelFourLine) {
    const std::string line = debug_log_format("value %d%%\n", 42);
    EXPECT_TRUE(qbtest::starts_with_time_stamp(line));
    EXPECT_EQ(line.substr(13), "value 42%\r\n");
}

TEST(DebugLog, DeliversByTargetLevel) {
    TempDir dir;
    const std::string path = dir.File("route.log");
    LogCapture capture(5);
    debug_log_add_target(kLogTargetFile, 5, path.c_str());
    // File and ring take levels up to 5, the console up to 4, so the level 5 line must be missing
    // on the console alone.
    debug_log_add_target(kLogTargetConsole, 4);
    ASSERT_TRUE(debug_log_has_target(kLogTargetFile));

    testing::internal::CaptureStdout();
    debug_log(5, "detail line\n");
    debug_log(4, "progress line\n");
    // Not formatted at all: formatting this argument would crash.
    debug_log(6, "%s", reinterpret_cast<const char*>(uintptr_t{16}));
    const std::string console = testing::internal::GetCapturedStdout();

    EXPECT_FALSE(debug_log_level_enabled(6));
    EXPECT_TRUE(debug_log_level_enabled(5));
    EXPECT_EQ(console.find("detail line"), std::string::npos);
    EXPECT_NE(console.find("progress line\r\n"), std::string::npos);
    EXPECT_TRUE(capture.Contains("detail line\r\n"));
    EXPECT_TRUE(capture.Contains("progress line\r\n"));

    debug_log_remove_target(kLogTargetFile);
    debug_log(4, "after close\n");
    const std::string file = qbtest::read_file(path);
    EXPECT_NE(file.find("detail line\r\n"), std::string::npos);
    EXPECT_NE(file.find("progress line\r\n"), std::string::npos);
    EXPECT_EQ(file.find("after close"), std::string::npos);
    EXPECT_EQ(qbtest::file_mode(path), 0600u);
}

TEST(DebugLog, TargetSwitches) {
    LogCapture capture(5);
    EXPECT_TRUE(debug_log_has_target(kLogTargetMemory));
    EXPECT_FALSE(debug_log_has_target(kLogTargetConsole));
    EXPECT_FALSE(debug_log_has_target(7));
    EXPECT_TRUE(debug_log_any_target());

    // Removing the memory target deletes the ring; at level 0 it stays.
    debug_log_remove_target(kLogTargetMemory);
    EXPECT_EQ(debug_log_buffer, nullptr);
    // The removal above set the memory level to 0, and a new ring does not raise it again. A
    // second removal therefore finds no active target and leaves this ring alone, and the line
    // logged next is dropped.
    debug_log_set_buffer(std::make_unique<CircularBuffer>(100));
    debug_log_remove_target(kLogTargetMemory);
    EXPECT_NE(debug_log_buffer, nullptr);
    debug_log(2, "dropped\n");  // the ring is installed but its level is 0
    EXPECT_FALSE(capture.Contains("dropped"));

    // With the level back at 4 the new ring receives lines. capture finds them there although its
    // first ring is gone, so it reads the ring installed at the moment. Both lines fit in the 99
    // usable bytes: 13 + 18 and 13 + 16.
    debug_log_add_target(kLogTargetMemory, 4);
    { ScopeTrace trace("Sync::Test"); }
    EXPECT_TRUE(capture.Contains("Sync::Test BEGIN\r\n"));
    EXPECT_TRUE(capture.Contains("Sync::Test END\r\n"));

    debug_log_remove_all_targets();
    EXPECT_FALSE(debug_log_any_target());
    EXPECT_EQ(debug_log_buffer, nullptr);
}

TEST(DebugLog, BusyNamesMoveToNumberedFiles) {
    TempDir dir;
    const std::string path = dir.File("busy.log");
    LogCapture capture(5);

    // Another handle holds the name: the log takes ".1" and leaves it alone.
    qbtest::write_file(path, "other instance\r\n");
    File64 other;
    ASSERT_TRUE(other.Open(path, kFileWrite | kFileShareRead | kFileOpenAlways));
    // The log detects a busy name by this lock, not by the file's existence; an unlocked leftover
    // is simply reused, as the restart test shows.
    ASSERT_TRUE(other.Lock(true));
    debug_log_add_target(kLogTargetFile, 5, path.c_str());
    EXPECT_TRUE(capture.Contains("Added log file target:" + path + ".1\r\n"));
    debug_log(4, "to the numbered file\n");
    EXPECT_EQ(qbtest::read_file(path), "other instance\r\n");
    EXPECT_NE(qbtest::read_file(path + ".1").find("to the numbered file"), std::string::npos);

    // All ten names taken: the file target stays off.
    debug_log_remove_target(kLogTargetFile);
    // other still locks the plain name and the removal has released .1, so nine holders for .1 to
    // .9 block the full set of ten. The vector keeps the handles open, and with them the locks,
    // until the test ends.
    std::vector<File64> holders(9);
    for (int i = 1; i <= 9; ++i) {
        const std::string name = path + "." + std::to_string(i);
        ASSERT_TRUE(holders[i - 1].Open(name, kFileWrite | kFileOpenAlways));
        ASSERT_TRUE(holders[i - 1].Lock(true));
    }
    debug_log_add_target(kLogTargetFile, 5, path.c_str());
    EXPECT_FALSE(debug_log_has_target(kLogTargetFile));
    EXPECT_TRUE(capture.Contains("Error: Failed to open log file target:" + path + "\r\n"));
}

// A second process opening the same log path logs to ".1" and does not empty
// the live log of the first.
TEST(DebugLog, SecondProcessKeepsFirstProcessLog) {
    TempDir dir;
    const std::string path = dir.File("shared.log");
    // ready tells the parent that the child has its log open; done holds the child until the
    // parent's log has been opened, written and closed.
    int ready[2];
    int done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        debug_log_add_target(kLogTargetFile, 5, path.c_str());
        debug_log(4, "first process line\n");
        char byte = 'r';
        (void)!write(ready[1], &byte, 1);
        (void)!read(done[0], &byte, 1);  // keep the log open until the parent is done
        debug_log(4, "first process still logging\n");
        // The exit status carries the child's result, since a failed gtest check in the child
        // would not reach the parent. _exit also leaves out the destructors and exit handlers
        // copied by the fork.
        _exit(debug_log_has_target(kLogTargetFile) ? 0 : 1);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);

    debug_log_add_target(kLogTargetFile, 5, path.c_str());
    debug_log(4, "second process line\n");
    debug_log_remove_all_targets();

    ASSERT_EQ(write(done[1], &byte, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) {
        close(fd);
    }

    const std::string first = qbtest::read_file(path);
    EXPECT_NE(first.find("first process line\r\n"), std::string::npos);
    EXPECT_NE(first.find("first process still logging\r\n"), std::string::npos);
    EXPECT_EQ(first.find("second process"), std::string::npos);
    EXPECT_NE(qbtest::read_file(path + ".1").find("second process line\r\n"), std::string::npos);
}

TEST(DebugLog, ReopeningTheSameNameStartsEmpty) {
    TempDir dir;
    const std::string path = dir.File("restart.log");
    // No handle holds a lock on this file, so the log takes the plain name again and empties it
    // before writing.
    qbtest::write_file(path, "stale content of an earlier run\r\n");
    debug_log_add_target(kLogTargetFile, 5, path.c_str());
    debug_log(4, "fresh\n");
    debug_log_remove_all_targets();
    const std::string text = qbtest::read_file(path);
    EXPECT_EQ(text.find("stale"), std::string::npos);
    EXPECT_NE(text.find("fresh\r\n"), std::string::npos);
}

// A log file whose writes fail reports each failure once, to the other
// targets, and leaves the write failure the thread noted as it was: a
// route's failed save is answered by its own cause.
TEST(DebugLog, WriteFailureDoesNotReenterTheFile) {
    LogCapture capture(5);
    // On Linux /dev/full can be opened, but a write to it fails with ENOSPC, which is 28.
    debug_log_add_target(kLogTargetFile, 5, "/dev/full");
    ASSERT_TRUE(debug_log_has_target(kLogTargetFile));
    // Taking the failure also clears it, so the thread starts from 0 and the next check sees what
    // the logging itself did.
    take_write_failure();
    debug_log(4, "first\n");
    EXPECT_EQ(take_write_failure(), 0);
    note_write_failure(EIO);
    debug_log(4, "second\n");
    EXPECT_EQ(take_write_failure(), EIO);
    debug_log_remove_target(kLogTargetFile);

    const std::string text = capture.Text();
    size_t reports = 0;
    for (size_t at = text.find("Error: Error 28 writing to file handle"); at != std::string::npos;
         at = text.find("Error: Error 28 writing to file handle", at + 1)) {
        ++reports;
    }
    // Two lines give two reports. Were a report also sent to the failing file, its own write would
    // fail and cause another one. The first Error is the level word, the second belongs to the
    // message.
    EXPECT_EQ(reports, 2u) << text;
    EXPECT_TRUE(capture.Contains("first\r\n"));
    EXPECT_TRUE(capture.Contains("second\r\n"));
}

// Lines of many threads arrive whole in the log file while another thread
// keeps deleting and replacing the ring (under ASan a ring freed mid-write
// would be caught).
TEST(DebugLog, ConcurrentLinesStayWholeWhileTargetsChange) {
    TempDir dir;
    const std::string path = dir.File("threads.log");
    debug_log_set_buffer(std::make_unique<CircularBuffer>(4096));
    debug_log_add_target(kLogTargetMemory, 4);
    debug_log_add_target(kLogTargetFile, 4, path.c_str());

    constexpr int kThreads = 6;
    constexpr int kLines = 400;
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        while (!stop.load()) {
            // Writers may be in the middle of an append when the ring goes away, and until the
            // next call no ring is installed at all; a writer has to cope with both.
            debug_log_remove_target(kLogTargetMemory);  // deletes the ring
            debug_log_set_buffer(std::make_unique<CircularBuffer>(4096));
            debug_log_add_target(kLogTargetMemory, 4);
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                debug_log(4, "thread %d line %04d %s\n", t, i, "payload-payload-payload");
            }
        });
    }
    for (std::thread& w : writers) {
        w.join();
    }
    stop.store(true);
    changer.join();
    debug_log_remove_all_targets();

    std::istringstream lines(qbtest::read_file(path));
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        // Rebuild the line from its numbers: any mixing of two lines shows.
        int thread = -1;
        int number = -1;
        const bool parsed = qbtest::starts_with_time_stamp(line) &&
                            sscanf(line.c_str() + 13, "thread %d line %d", &thread, &number) == 2;
        char expected[64];
        // getline removes the LF but leaves the CR, so the expected text has to end in one.
        snprintf(expected, sizeof(expected), "thread %d line %04d payload-payload-payload\r",
                 thread, number);
        EXPECT_TRUE(parsed && line.substr(13) == expected) << line;
        ++count;
    }
    // 6 * 400 = 2400: a lost line lowers the count, and any other message that reaches the file at
    // level 4 or below raises it.
    EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace

namespace {

TEST(DebugLog, BatchDeliversAThreadsLinesInOrderWhenPublished) {
    LogCapture capture(5);
    debug_log_add_target(kLogTargetConsole, 4);
    testing::internal::CaptureStdout();
    std::thread worker([] {
        // While this object lives, the thread's lines are collected and stay out of the ring until
        // debug_log_publish is called or the batch ends.
        DebugLogBatch batch;
        debug_log(4, "first collected\n");
        debug_log(5, "second collected\n");
        EXPECT_EQ(qbtest::LogCapture::CurrentText().find("first collected"), std::string::npos);
        debug_log_publish();
        EXPECT_NE(qbtest::LogCapture::CurrentText().find("first collected\r\n"), std::string::npos);
        debug_log(4, "third, published when the batch ends\n");
    });
    worker.join();
    EXPECT_TRUE(capture.Contains("third, published when the batch ends\r\n"));
    const std::string text = capture.Text();
    EXPECT_LT(text.find("first collected"), text.find("second collected"));
    EXPECT_LT(text.find("second collected"), text.find("third, published"));
    // Console text of batches is written by the writer thread; removing the
    // target writes what is still pending.
    debug_log_remove_target(kLogTargetConsole);
    const std::string console = testing::internal::GetCapturedStdout();
    const size_t first = console.find("first collected\r\n");
    const size_t third = console.find("third, published when the batch ends\r\n");
    ASSERT_NE(first, std::string::npos) << console;
    ASSERT_NE(third, std::string::npos) << console;
    EXPECT_LT(first, third);
    // A batch does not bypass the target levels: this was a level 5 line, and the console takes
    // levels up to 4.
    EXPECT_EQ(console.find("second collected"), std::string::npos);
}

}  // namespace
