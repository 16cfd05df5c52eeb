/*
 * Checks CircularBuffer, a byte ring that keeps the newest text and drops the oldest, through what
 * GetText and DumpToFile give back. One slot stays free, so a ring of capacity 10 holds nine
 * bytes. Fixed cases name the wrap-around edges, and a random run compares the ring with a plain
 * string. The later tests dump it to files, dump the live log ring and append from four threads.
 */
#include "foundation/circular_buffer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using qbtest::TempDir;

// The preset text must vanish, so even an empty ring has to overwrite its output.
std::string ring_text(CircularBuffer& ring) {
    std::string text = "not cleared";
    ring.GetText(text);
    return text;
}

TEST(CircularBuffer, KeepsTheNewestBytesAndGivesUpOne) {
    // An append longer than the capacity is cut before it is stored: of abcdefghijklmno the first
    // ten bytes remain, then the free slot costs the a, which leaves bcdefghij.
    struct Case {
        std::vector<std::string> appends;
        std::string expected;
    } cases[] = {
        {{}, ""},
        {{"abc"}, "abc"},
        {{"abc", "def"}, "abcdef"},
        {{"abcdefghi"}, "abcdefghi"},          // capacity - 1 fits whole
        {{"abcdefgh", "ij"}, "bcdefghij"},     // wraps to write position 0
        {{"abcdefghij"}, "bcdefghij"},         // exactly the capacity
        {{"abcdefghijklmno"}, "bcdefghij"},    // longer: its first 10 bytes
        {{"abcdefgh", "ijklm"}, "efghijklm"},  // overruns the oldest bytes
        {{"abcdefghi", "j"}, "bcdefghij"},     // ends exactly on the oldest byte
        {{"abc", "", "d"}, "abcd"},
    };
    for (const Case& c : cases) {
        CircularBuffer ring(10);
        for (const std::string& text : c.appends) {
            ring.Append(text.c_str());
        }
        EXPECT_EQ(ring_text(ring), c.expected) << testing::PrintToString(c.appends);
    }
}

// Against a plain model: the ring holds the last capacity - 1 bytes written
// (each append cut to the capacity), or everything while it has not filled.
TEST(CircularBuffer, MatchesModelOverRandomAppends) {
    std::mt19937 random(1234);
    // Capacity 1 is the smallest edge: keep is 0, so the ring must read as empty after each
    // append. Lengths of up to twice the capacity reach both the cut and the wrap.
    for (int capacity : {1, 2, 7, 64, 1000}) {
        CircularBuffer ring(capacity);
        std::string written;
        for (int step = 0; step < 500; ++step) {
            const int length = std::uniform_int_distribution<int>(0, capacity * 2)(random);
            std::string text;
            for (int i = 0; i < length; ++i) {
                text += static_cast<char>('a' + std::uniform_int_distribution<int>(0, 25)(random));
            }
            ring.Append(text.c_str());
            written += text.substr(0, static_cast<size_t>(capacity));
            const size_t keep = std::min(written.size(), static_cast<size_t>(capacity - 1));
            ASSERT_EQ(ring_text(ring), written.substr(written.size() - keep))
                << "capacity " << capacity << " step " << step;
        }
    }
}

TEST(CircularBuffer, DumpsOldestFirstToAPrivateFile) {
    TempDir dir;
    // After 13 bytes in ten slots the next write goes to index 3, so the oldest byte is the e at
    // index 4: the dump writes efghij and then klm.
    struct Case {
        std::vector<std::string> appends;
        std::string expected;
    } cases[] = {
        {{}, ""},                              // empty ring: empty file
        {{"abcde"}, "abcde"},                  // one piece
        {{"abcdefgh", "ij"}, "bcdefghij"},     // write position 0: one piece
        {{"abcdefgh", "ijklm"}, "efghijklm"},  // two pieces
    };
    int n = 0;
    for (const Case& c : cases) {
        CircularBuffer ring(10);
        for (const std::string& text : c.appends) {
            ring.Append(text.c_str());
        }
        const std::string path = dir.File("dump" + std::to_string(n++));
        testing::internal::CaptureStdout();
        ring.DumpToFile(path.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(qbtest::read_file(path), c.expected);
        EXPECT_EQ(qbtest::file_mode(path), 0600u);
    }

    CircularBuffer ring(10);
    ring.Append("abc");
    ring.DumpToFile(dir.File("missing/dir/dump").c_str());  // cannot be created: nothing
    EXPECT_FALSE(std::filesystem::exists(dir.File("missing")));
}

TEST(CircularBuffer, DumpingWhileLoggingIntoTheSameRingShowsTheOpen) {
    TempDir dir;
    qbtest::LogCapture capture(4);
    debug_log(4, "before the dump\n");
    const std::string path = dir.File("crash.log");
    // Opening the dump file logs a line into the ring that is being dumped. The call may not hold
    // a non-recursive lock on the ring across the open, and it has to read the content afterwards,
    // or that line would be missing from the file.
    debug_log_buffer->DumpToFile(path.c_str());
    const std::string dumped = qbtest::read_file(path);
    EXPECT_NE(dumped.find("before the dump\r\n"), std::string::npos);
    EXPECT_NE(dumped.find("Opened file handle"), std::string::npos);
}

TEST(CircularBuffer, ConcurrentAppendsKeepRecordsWhole) {
    constexpr int kRecord = 16;
    // 801 slots are not a multiple of 16, so records come to straddle the end of the array. The
    // 800 bytes kept are 50 whole records, and the text starts on a record boundary as long as
    // appends are atomic.
    constexpr int kCapacity = kRecord * 50 + 1;  // holds exactly 50 records
    CircularBuffer ring(kCapacity);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&ring, t] {
            const std::string record = std::string(kRecord - 1, static_cast<char>('A' + t)) + "\n";
            for (int i = 0; i < 5000; ++i) {
                ring.Append(record.c_str());
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    const std::string text = ring_text(ring);
    ASSERT_EQ(text.size(), static_cast<size_t>(kCapacity - 1));
    for (size_t at = 0; at < text.size(); at += kRecord) {
        const std::string record = text.substr(at, kRecord);
        EXPECT_EQ(record, std::string(kRecord - 1, record[0]) + "\n") << "at " << at;
    }
}

}  // namespace
