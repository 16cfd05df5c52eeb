/*
 * Runs the string helpers over tables of inputs and expected results, so that a failure message
 * names the row that broke. The last test is built differently: set_console_title writes to
 * standard output, so StdoutSwap points descriptor 1 at a pipe or a pseudo-terminal for the length
 * of a block, and the test reads the other end afterwards. That test depends on order: the swap
 * has to end and the write end has to be closed before the pipe is read to its end.
 */
#include "foundation/text_helpers.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

// Fields are compared as numbers, so "4.9" is below "4.10" although '9' sorts after '1'. A field
// that is absent or not numeric counts as 0, which makes "4.3" equal "4.3.0" and "1.x" equal
// "1.0", and null acts like an empty text.
TEST(TextHelpers, CompareVersionsFieldByFieldAsNumbers) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    } cases[] = {
        {"4.3.4", "4.3", 1},  {"4.3", "4.3.0", 0}, {"4.9", "4.10", -1},   {"", "0", 0},
        {"4.3", "4.3.4", -1}, {"5", "4.99.99", 1}, {"1.x", "1.0", 0},     {"1.2.", "1.2", 0},
        {"10.0.1", "9.9", 1}, {nullptr, "0.0", 0}, {"0.0.1", nullptr, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compare_versions(c.a, c.b), c.expected)
            << (c.a ? c.a : "null") << " vs " << (c.b ? c.b : "null");
    }
}

TEST(TextHelpers, ParseVersionNeedsThreeFieldsOfAtMostThreeDigits) {
    int major = -1, minor = -1, patch = -1;
    EXPECT_TRUE(parse_version("4.3.12", major, minor, patch));
    EXPECT_EQ(major, 4);
    EXPECT_EQ(minor, 3);
    EXPECT_EQ(patch, 12);
    // "1234.5.6" fails on its four-digit field and "1..2" on its empty middle one.
    for (const char* text : {"4.3", "", "a.b.c", "1234.5.6", "1..2"}) {
        EXPECT_FALSE(parse_version(text, major, minor, patch)) << text;
    }
    EXPECT_FALSE(parse_version(nullptr, major, minor, patch));
}

// In "aaa" the match at 0 uses up two characters and the scan goes on at index 2, where a lone 'a'
// is left, hence "ba". Inserted text is not searched again; otherwise replacing "a" by "aa" would
// not end. An empty pattern changes nothing, and a null replacement deletes the match.
TEST(TextHelpers, ReplaceAllIsOnePassWithoutOverlap) {
    struct Case {
        const char* text;
        const char* pattern;
        const char* replacement;
        const char* expected;
    } cases[] = {
        {"a\r\nb\rc\r\n", "\r\n", "\n", "a\nb\rc\n"},
        {"aaa", "aa", "b", "ba"},
        {"banana", "a", "aa", "baanaanaa"},
        {"x./y./", "./", "", "xy"},
        {"abc", "", "z", "abc"},
        {"abc", "b", nullptr, "ac"},
        {"abc", "d", "e", "abc"},
        {"", "a", "b", ""},
        {"aaaa", "aa", "a", "aa"},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        replace_all(text, c.pattern, c.replacement);
        EXPECT_EQ(text, c.expected) << c.text << " / " << c.pattern;
    }
    std::string text = "abc";
    replace_all(text, nullptr, "x");
    EXPECT_EQ(text, "abc");
}

TEST(TextHelpers, ReplaceCharAndDelimitList) {
    std::string path = "a\\b\\c";
    replace_char(path, '\\', '/');
    EXPECT_EQ(path, "a/b/c");

    // A semicolon is added only at an end that lacks one. A lone ";" serves as both ends, and an
    // empty list stays empty instead of becoming ";".
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"a;b", ";a;b;"}, {";a;", ";a;"}, {"", ""}, {";", ";"}, {"a", ";a;"}, {";a", ";a;"},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        delimit_list(text);
        EXPECT_EQ(text, c.expected) << c.text;
    }
}

TEST(TextHelpers, TrimLineSpacesKeepsItsEmptyLineQuirk) {
    // Only spaces are trimmed, so tabs stay, and the space before "\r\n" stays too because '\r' is
    // then the line's last character. A line of spaces alone becomes empty and so also shields the
    // line after it, as the last row shows.
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"  a  \n  b  ", "a\nb"},
        // The line after an empty line is passed over by both passes.
        {"  a  \n\n  b  ", "a\n\n  b  "},
        {"  a  \n\n  b  \n  c  ", "a\n\n  b  \nc  "},
        {"a  \n  b  \n", "a\nb\n"},
        {"\t a \t", "\t a \t"},
        {"     ", ""},
        {"", ""},
        {"\n  a  ", "\n  a  "},
        {" a \r\n b ", "a \r\nb"},
        {"x  \n   \n  y  ", "x\n\n  y  "},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        trim_line_spaces(text);
        EXPECT_EQ(text, c.expected) << '"' << c.text << '"';
    }
}

TEST(TextHelpers, SnprintfSafeCutsAndReportsFullLength) {
    // Filled with 'x' so that the closing zero must come from the call. Four bytes hold "hel" and
    // the zero, while the result is the full length, 5.
    char buffer[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(snprintf_safe(buffer, sizeof(buffer), "%s", "hello"), 5);
    EXPECT_STREQ(buffer, "hel");
    // With size 0 the call only measures: "12-345" has 6 characters.
    EXPECT_EQ(snprintf_safe(nullptr, 0, "%d-%d", 12, 345), 6);
    char big[16];
    EXPECT_EQ(snprintf_safe(big, sizeof(big), "%d:%s", 7, "ok"), 4);
    EXPECT_STREQ(big, "7:ok");
}

// The result is the difference of the lowercased bytes. Eight characters, "content-", are equal,
// and the ninth gives 't' - 'l'. The end of the shorter text counts as byte 0, hence -'c' for "ab"
// against "abc".
TEST(TextHelpers, StrncaseCompareGivesByteDifference) {
    struct Case {
        const char* a;
        const char* b;
        size_t n;
        int expected;
    } cases[] = {
        {"Content-Type", "content-length", 8, 0},
        {"Content-Type", "content-length", 9, 't' - 'l'},
        {"abc", "xyz", 0, 0},
        {"ABC", "abc", 10, 0},
        {"ab", "abc", 10, -'c'},
        {"abcd", "ab", 3, 'c'},
        {"ab", "ab", 2, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(strncase_compare(c.a, c.b, c.n), c.expected)
            << c.a << " vs " << c.b << " n=" << c.n;
    }
}

TEST(TextHelpers, FormatThousandsGroupsFromTheRight) {
    // INT64_MIN has no positive counterpart in int64_t, so its row breaks a formatter that simply
    // negates the value.
    struct Case {
        int64_t value;
        const char* expected;
    } cases[] = {
        {1234567, "1,234,567"},
        {123, "123"},
        {0, "0"},
        {1000, "1,000"},
        {999999, "999,999"},
        {INT64_MAX, "9,223,372,036,854,775,807"},
        {-1234567, "-1,234,567"},
        {INT64_MIN, "-9,223,372,036,854,775,808"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_thousands(c.value, ','), c.expected);
    }
    EXPECT_EQ(format_thousands(12345, '.'), "12.345");
}

// Runs set_console_title with standard output pointing at fd and returns what
// reached fd's other end through `drain`.
class StdoutSwap {
  public:
    explicit StdoutSwap(int fd) {
        // Text already buffered belongs to the old output; without this flush it would later come
        // out at fd and spoil the bytes under test.
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        dup2(fd, STDOUT_FILENO);
    }
    ~StdoutSwap() {
        // Flushed while descriptor 1 still is the test's fd, so that buffered output arrives
        // there. The dup2 that follows also closes this copy of fd.
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }

  private:
    int saved_;
};

// Returns at end of file or on an error, so on a pipe it blocks until no write end is open.
std::string read_all(int fd) {
    std::string out;
    char buffer[256];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof(buffer));
        if (got <= 0) {
            break;
        }
        out.append(buffer, static_cast<size_t>(got));
    }
    return out;
}

TEST(TextHelpers, SetConsoleTitleWritesOscOnlyToATerminal) {
    // Not a terminal: a pipe gets nothing.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    {
        StdoutSwap swap(pipe_fds[1]);
        set_console_title("QbSyncServer [IP:1.2.3.4; port:57201]");
    }
    // The swap has already given up its copy on descriptor 1, so this closes the last write end.
    // Left open, it would make read_all wait forever.
    close(pipe_fds[1]);
    EXPECT_EQ(read_all(pipe_fds[0]), "");
    close(pipe_fds[0]);

    // A pseudo-terminal of our own gets the escape, with control bytes dropped.
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    {
        StdoutSwap swap(slave);
        set_console_title("Qb\x1b]2;x\a [port:1]");
    }
    close(slave);
    std::string got;
    char buffer[256];
    // A terminal may hand over the sequence in pieces, so reading goes on until the BEL that ends
    // it.
    while (got.find('\a') == std::string::npos) {
        ssize_t n = read(master, buffer, sizeof(buffer));
        if (n <= 0) {
            break;
        }
        got.append(buffer, static_cast<size_t>(n));
    }
    close(master);
    // The ESC and BEL inside the title are gone while its printable "]2;x" stays, so the only
    // control bytes are the sequence's own.
    EXPECT_EQ(got, "\x1b]0;Qb]2;x [port:1]\a");
}

}  // namespace
