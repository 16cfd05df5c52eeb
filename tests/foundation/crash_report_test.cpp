/*
 * Crashes child processes on purpose and reads the log file that the crash handler leaves behind.
 * A child installs a log ring, a memory target and the handler, logs a line and dies; the parent
 * checks the ending signal, then finds the single crash log in the shared temporary directory and
 * examines it. The report travels through the log ring, so the ring must be set up before the
 * crash. The other tests cover the pieces on their own: file name, signal names, system
 * description and SIGPIPE.
 */
#include "foundation/crash_report.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/circular_buffer.h"
#include "foundation/debug_log.h"
#include "tests/foundation/log_test_support.h"

namespace {

using qbtest::TempDir;

const char kPrefix[] = "quillboxpro_crash_";

// The handler calls this to describe the program. debug_log_format puts a time stamp in front of
// each of the three lines and ends them with CR LF. The doubled percent sign comes out single, so
// the result must not be used as a format string again.
std::string test_header(int signal) {
    std::string header = debug_log_format("QbTestApp v1.0.0 (100%% sure)\n");
    header += debug_log_format("Crashed on: test (signal: %d, %s)\n", signal, signal_name(signal));
    header += debug_log_format("OS: %s\n", get_os_version_string().c_str());
    return header;
}

volatile bool g_never = false;
volatile uintptr_t g_bad_address = 8;  // unmapped; volatile so no compiler sees it

// Uses up the stack with frames of over 2 KB. The volatile flag and array keep the compiler from
// dropping the recursion, and the addition after the call keeps it from becoming a jump. Once the
// stack is gone, a SIGSEGV handler can run only on an alternate signal stack.
int overflow_stack(int depth) {
    volatile char pad[2048];
    pad[depth % 2048] = static_cast<char>(depth);
    if (g_never) {
        return 0;
    }
    return overflow_stack(depth + 1) + pad[depth % 2048];
}

enum class Crash { kAbort, kBadAddress, kStackOverflow, kRaise };

// Runs in the death-test child: a log ring, the handler, a line, the crash.
void crash_after_logging(const std::string& dir, int memory_level, Crash how, int signal) {
    debug_log_set_buffer(std::make_unique<CircularBuffer>(100000));
    debug_log_add_target(kLogTargetMemory, memory_level);
    // Directory and prefix are joined without a separator, as the path test shows with d/ and p_,
    // so the slash is added here.
    install_crash_handler(kPrefix, (dir + "/").c_str(), &test_header, nullptr);
    debug_log(4, "last line before the crash\n");
    switch (how) {
        case Crash::kAbort:
            abort();
        case Crash::kBadAddress:
            *reinterpret_cast<volatile int*>(g_bad_address) = 1;
            break;
        case Crash::kStackOverflow:
            overflow_stack(0);
            break;
        case Crash::kRaise:
            raise(signal);
            break;
    }
    // Exit status 0 is no death by signal, so a handler that swallowed the crash fails the
    // parent's check.
    _exit(0);  // not reached when the handler works
}

std::string only_crash_log(const std::string& dir) {
    std::string found;
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(kPrefix, 0) == 0 && name.size() > 4 &&
            name.compare(name.size() - 4, 4, ".log") == 0) {
            found = entry.path().string();
            ++count;
        }
    }
    EXPECT_EQ(count, 1);
    return found;
}

TEST(CrashReport, ChildEndsBySignalAndLeavesItsReport) {
    // In the fast style the child is a plain fork and uses the same dir as the parent. The
    // threadsafe style would run the test again from its start in the child, which would then
    // build a TempDir of its own.
    GTEST_FLAG_SET(death_test_style, "fast");
    struct Case {
        Crash how;
        int signal;
    } cases[] = {
        {Crash::kAbort, SIGABRT}, {Crash::kBadAddress, SIGSEGV}, {Crash::kStackOverflow, SIGSEGV},
        {Crash::kRaise, SIGFPE},  {Crash::kRaise, SIGILL},       {Crash::kRaise, SIGBUS},
        {Crash::kRaise, SIGINT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(signal_name(c.signal));
        TempDir dir;
        EXPECT_EXIT(crash_after_logging(dir.path(), 5, c.how, c.signal),
                    testing::KilledBySignal(c.signal), "");

        const std::string log = qbtest::read_file(only_crash_log(dir.path()));
        EXPECT_EQ(qbtest::file_mode(only_crash_log(dir.path())), 0600u);
        EXPECT_NE(log.find("last line before the crash\r\n"), std::string::npos);
        // The header's first time stamp gives way to the log's own; its CR LFs
        // became LFs and its percent sign stayed.
        const std::string crashed = "Crashed on: test (signal: " + std::to_string(c.signal) + ", " +
                                    signal_name(c.signal) + ")\n";
        const size_t version = log.find("QbTestApp v1.0.0 (100% sure)\n");
        ASSERT_NE(version, std::string::npos) << log.substr(0, 600);
        ASSERT_GE(version, 13u);
        EXPECT_TRUE(qbtest::starts_with_time_stamp(log.substr(version - 13)));
        // Two stamps in a row would mean that the header's own first stamp was not removed.
        EXPECT_FALSE(version >= 26 && qbtest::starts_with_time_stamp(log.substr(version - 26)));
        // The version line is 29 characters with its line feed and the next line's stamp is 13, so
        // the crash text starts 42 characters further on.
        const size_t crashed_at = version + 29 + 13;
        EXPECT_EQ(log.compare(crashed_at, crashed.size(), crashed), 0) << log.substr(version, 200);
        EXPECT_TRUE(qbtest::starts_with_time_stamp(log.substr(crashed_at - 13)));
        const size_t os = crashed_at + crashed.size() + 13;
        EXPECT_EQ(log.compare(os, 4, "OS: "), 0);
        EXPECT_NE(log.find(" 64-bit\r\n", os), std::string::npos);
        const size_t frames = log.find("Crash backtrace:\n------------------\n\r\n");
        EXPECT_NE(frames, std::string::npos);
        // The handler's own frame must appear by name, so renaming on_crash_signal breaks this
        // check.
        EXPECT_NE(log.find("on_crash_signal", frames), std::string::npos);
        EXPECT_NE(log.find("\n------------------\r\n", frames), std::string::npos);
    }
}

TEST(CrashReport, SilentMemoryLogGivesAnEmptyCrashLog) {
    GTEST_FLAG_SET(death_test_style, "fast");
    TempDir dir;
    // At memory level 0 the report has no way into the ring, so the dumped file exists but is
    // empty.
    EXPECT_EXIT(crash_after_logging(dir.path(), 0, Crash::kRaise, SIGSEGV),
                testing::KilledBySignal(SIGSEGV), "");
    EXPECT_EQ(qbtest::read_file(only_crash_log(dir.path())), "");
}

TEST(CrashReport, LogPathCarriesTheLocalStartTime) {
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    struct tm utc = {};
    utc.tm_year = 2024 - 1900;
    // Months count from 0: 2 is March, which the file name shows as 03.
    utc.tm_mon = 2;
    utc.tm_mday = 5;
    utc.tm_hour = 13;  // 14:25:01 in Central European (winter) time
    utc.tm_min = 25;
    utc.tm_sec = 1;
    const time_t when = timegm(&utc);
    EXPECT_EQ(make_crash_log_path("/q/.quillbox/", kPrefix, when),
              "/q/.quillbox/quillboxpro_crash_240305_142501.log");
    utc.tm_mon = 6;  // summer time: two hours ahead
    EXPECT_EQ(make_crash_log_path("d/", "p_", timegm(&utc)), "d/p_240705_152501.log");
}

TEST(CrashReport, SignalNames) {
    struct Case {
        int signal;
        const char* name;
    } cases[] = {
        {SIGINT, "SIGINT"},   {SIGILL, "SIGILL"}, {SIGFPE, "SIGFPE"}, {SIGSEGV, "SIGSEGV"},
        {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"}, {15, "unknown"},    {0, "unknown"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(signal_name(c.signal), c.name) << c.signal;
    }
}

std::string run_command(const char* command) {
    std::string out;
    if (FILE* pipe = popen(command, "r")) {
        char buffer[512];
        while (fgets(buffer, sizeof(buffer), pipe) != nullptr) {
            out += buffer;
        }
        pclose(pipe);
    }
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

TEST(CrashReport, OsVersionNamesDistributionAndKernel) {
    // Python reads os-release and uname on its own.
    const std::string pretty = run_command(
        "python3 -c \"import platform; "
        "print(platform.freedesktop_os_release().get('PRETTY_NAME', ''))\" 2>/dev/null");
    const std::string kernel =
        run_command("python3 -c \"import platform; print(platform.system(), platform.release())\"");
    ASSERT_FALSE(kernel.empty());
    // Where os-release cannot be read, Python raises, its message goes to /dev/null and pretty
    // stays empty; the expected string then begins with the kernel name.
    const std::string expected = (pretty.empty() ? "" : pretty + ", ") + kernel + " 64-bit";
    EXPECT_EQ(get_os_version_string(), expected);
    bool is64 = false;
    EXPECT_TRUE(is_64bit_os(is64));
    EXPECT_TRUE(is64);
}

TEST(CrashReport, BrokenPipeFailsTheWriteInsteadOfEndingTheProcess) {
    // Without this call the write below would raise SIGPIPE, whose default action ends the whole
    // test process.
    ignore_sigpipe();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    errno = 0;
    EXPECT_EQ(write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(fds[1]);
}

}  // namespace

namespace {

// A thread that collects its lines (as the server's connection threads do)
// and crashes before it publishes them.
void crash_with_collected_lines(const std::string& dir) {
    debug_log_set_buffer(std::make_unique<CircularBuffer>(100000));
    debug_log_add_target(kLogTargetMemory, 5);
    install_crash_handler(kPrefix, (dir + "/").c_str(), &test_header, nullptr);
    DebugLogBatch batch;
    debug_log(5, "collected line before the crash\n");
    // The signal arrives while batch is still alive; leaving the scope would publish the line in
    // the normal way and hide whether the handler does it.
    raise(SIGSEGV);
    _exit(0);
}

TEST(CrashReport, CrashingThreadsCollectedLinesComeBeforeTheReport) {
    GTEST_FLAG_SET(death_test_style, "fast");
    TempDir dir;
    EXPECT_EXIT(crash_with_collected_lines(dir.path()), testing::KilledBySignal(SIGSEGV), "");
    const std::string log = qbtest::read_file(only_crash_log(dir.path()));
    const size_t line = log.find("collected line before the crash\r\n");
    ASSERT_NE(line, std::string::npos) << log.substr(0, 400);
    EXPECT_LT(line, log.find("QbTestApp v1.0.0"));
}

}  // namespace
