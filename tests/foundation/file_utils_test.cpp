/*
 * Tests copying of files and folder trees, folder walks, write checks and text conversion against
 * real files in temporary folders. Expected data is rebuilt rather than stored: random_bytes
 * repeats its output for a given size, and tree turns a folder into a sorted list that can be
 * compared whole. The walk tests run the same cases over two functions with one signature, with
 * record as callback and a Walk as its user data. Process-wide settings such as the umask, the
 * file size limit and a signal handler are changed only around the call that needs them.
 */
#include "foundation/file_utils.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using qbtest::LogCapture;
using qbtest::read_file;
using qbtest::TempDir;
using qbtest::write_file;

std::string random_bytes(size_t size) {
    // The size is the seed, so two calls with one size give the same bytes. The copy test relies
    // on this when it calls the function again for the expected content.
    std::mt19937 random(static_cast<unsigned>(size));
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(random());
    }
    return bytes;
}

TEST(CopyFile, CopiesExactBytes) {
    TempDir dir;
    const std::string target = dir.File("target");
    // The sizes cover an empty file, a single byte, exact powers of two and a length that is a
    // multiple of neither: 200001 = 3 * 65536 + 3393, so a last partial block must be copied too.
    for (size_t size : {size_t{0}, size_t{1}, size_t{1024}, size_t{65536}, size_t{200001}}) {
        const std::string source = dir.File("source" + std::to_string(size));
        write_file(source, random_bytes(size));
        // At 300000 bytes the old target is longer than the largest source, so a copy that
        // overwrites without truncating would leave a tail of 'x'.
        write_file(target, std::string(300000, 'x'));  // a longer target is replaced
        ASSERT_TRUE(copy_file(source.c_str(), target.c_str())) << size;
        EXPECT_EQ(read_file(target), random_bytes(size)) << size;
    }
}

TEST(CopyFile, KeepsPermissionsAndNeverEmptiesItsSource) {
    TempDir dir;
    // Under 022 a file created with the usual 0666 would end up as 0644, so the 0600 expected
    // below can only come from the source's mode.
    const mode_t old = umask(022);
    const std::string source = dir.File("private.ini");
    write_file(source, "secret=1\n");
    chmod(source.c_str(), 0600);
    EXPECT_TRUE(copy_file(source.c_str(), dir.File("private.ini.bak").c_str()));
    umask(old);
    EXPECT_EQ(qbtest::file_mode(dir.File("private.ini.bak")), 0600u);

    // Copying a file onto itself (also through another name) leaves it intact.
    ASSERT_EQ(symlink(source.c_str(), dir.File("alias").c_str()), 0);
    // Opening the target with truncation would empty the source before a byte was read. Comparing
    // names would not catch the symlink case, where two different paths lead to one file.
    EXPECT_TRUE(copy_file(source.c_str(), source.c_str()));
    EXPECT_TRUE(copy_file(source.c_str(), dir.File("alias").c_str()));
    EXPECT_EQ(read_file(source), "secret=1\n");
}

TEST(CopyFile, ReportsFailures) {
    TempDir dir;
    write_file(dir.File("source"), "abc");
    LogCapture capture(4);
    const std::string missing = dir.File("missing");
    EXPECT_FALSE(copy_file(missing.c_str(), dir.File("target").c_str()));
    EXPECT_TRUE(capture.Contains("copy_file: fail to open file [" + missing + "]\r\n"));
    // The source must be opened before the target is created, or a missing source would leave an
    // empty target behind.
    EXPECT_FALSE(fs::exists(dir.File("target")));

    // copy_file does not create missing parent folders; copy_dir does so for its own target.
    const std::string unreachable = dir.File("no/such/dir/target");
    EXPECT_FALSE(copy_file(dir.File("source").c_str(), unreachable.c_str()));
    EXPECT_TRUE(capture.Contains("copy_file: fail to create file [" + unreachable + "]\r\n"));

    // A directory is not a file to copy.
    EXPECT_FALSE(copy_file(dir.path().c_str(), dir.File("target").c_str()));
}

// A write that fails half-way (here at the file size limit, which binds root
// too) fails the copy and leaves no partial target.
TEST(CopyFile, WriteFailureRemovesThePartialTarget) {
    TempDir dir;
    const std::string source = dir.File("source");
    const std::string target = dir.File("target");
    write_file(source, random_bytes(200001));
    LogCapture capture(4);

    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit small = old;
    // Only the soft limit is lowered. The hard limit stays, so the old value can be restored
    // without special rights.
    small.rlim_cur = 100000;
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
    // write fail with EFBIG, which is error 27 on Linux.
    signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool copied = copy_file(source.c_str(), target.c_str());
    // The limit holds for the whole process, so it is lifted before the checks, which may
    // themselves write output or log files.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, SIG_DFL);

    EXPECT_FALSE(copied);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(capture.Contains("Error: Error 27 writing to file handle"));
    // The logged offset is 2 * 65536 = 131072, past the limit of 100000, so it is not the number
    // of bytes that reached the disk.
    EXPECT_TRUE(
        capture.Contains("copy_file: copy failed at byte offset 131072 [" + target + "]\r\n"))
        << capture.Text();
}

// Every path below `root`, relative, sorted, directories marked with a '/'.
std::vector<std::string> tree(const std::string& root) {
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string name = fs::relative(entry.path(), root).string();
        if (entry.is_directory()) {
            name += "/";
        } else {
            // The content goes into the entry, as in "top.txt=top", so comparing two lists
            // compares names, structure and data at once.
            name += "=" + read_file(entry.path().string());
        }
        entries.push_back(name);
    }
    // The iterator gives no fixed order, so lists from two folders can be compared only after
    // sorting.
    std::sort(entries.begin(), entries.end());
    return entries;
}

TEST(CopyDir, CopiesTreesAndMergesIntoExistingTargets) {
    TempDir dir;
    const std::string source = dir.File("src");
    fs::create_directories(source + "/a/b");
    fs::create_directories(source + "/empty");
    write_file(source + "/top.txt", "top");
    write_file(source + "/a/mid.bin", random_bytes(70000));
    write_file(source + "/a/b/deep.txt", "deep");

    // Neither "fresh" nor "nested" exists yet, so copy_dir must create the whole chain.
    const std::string fresh = dir.File("fresh/nested");
    ASSERT_TRUE(copy_dir(source.c_str(), fresh.c_str()));
    EXPECT_EQ(tree(fresh), tree(source));

    const std::string merged = dir.File("merged");
    fs::create_directories(merged + "/a");
    write_file(merged + "/a/extra.txt", "stays");
    write_file(merged + "/top.txt", "replaced");
    // The trailing slash on the source must make no difference to the paths built below the
    // target.
    ASSERT_TRUE(copy_dir((source + "/").c_str(), merged.c_str()));
    std::vector<std::string> expected = tree(source);
    // Merging replaces files of the same name and leaves others alone: "top.txt" ends up with
    // "top" again, and the extra file is the one entry the source lacks.
    expected.push_back("a/extra.txt=stays");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(tree(merged), expected);
}

TEST(CopyDir, StopsAtTheFirstFailure) {
    TempDir dir;
    const std::string source = dir.File("src");
    fs::create_directories(source);
    write_file(source + "/blocked", "x");
    const std::string target = dir.File("dst");
    fs::create_directories(target + "/blocked");  // a directory where the file must go

    LogCapture capture(4);
    EXPECT_FALSE(copy_dir(source.c_str(), target.c_str()));
    EXPECT_TRUE(capture.Contains("copy_file: fail to create file [" + target + "/blocked]\r\n"));

    const std::string missing = dir.File("missing");
    EXPECT_FALSE(copy_dir(missing.c_str(), target.c_str()));
    EXPECT_TRUE(capture.Contains("copy_dir: fail to open src dir [" + missing + "]\r\n"));

    write_file(dir.File("plain"), "file in the way");
    // A plain file stands where a parent folder is needed, so the target cannot be created at all.
    const std::string under = dir.File("plain/dst");
    EXPECT_FALSE(copy_dir(source.c_str(), under.c_str()));
    EXPECT_TRUE(capture.Contains("copy_dir: fail to create dst dir [" + under + "]\r\n"));
}

// State shared between a test and the callback: the callback gets it as its untyped user data,
// reads root and stop_in, and adds to seen. It lives on the caller's stack, which is enough
// because the walk finishes before it returns.
struct Walk {
    std::string root;
    std::vector<std::string> seen;
    std::string stop_in;  // return false for the first entry seen below this folder
};

bool record(const char* path, void* user_data) {
    Walk* walk = static_cast<Walk*>(user_data);
    // Cuts the root and the slash after it, so paths must begin with the root exactly as it was
    // passed in.
    std::string relative = std::string(path).substr(walk->root.size() + 1);
    walk->seen.push_back(relative);
    // rfind from position 0 tests for a prefix. With stop_in "sub", "sub/f2" returns false while
    // "sub" and "other/f5" return true. The path is recorded first, so the entry that stops the
    // folder is still in the list.
    return walk->stop_in.empty() || relative.rfind(walk->stop_in + "/", 0) != 0;
}

// The parameter is the walking function itself, so each test runs once per implementation and both
// must give the same results.
class EnumDir
    : public testing::TestWithParam<int (*)(const char*, EnumDirCallback, void*, unsigned)> {
  protected:
    void SetUp() override {
        root_ = dir_.path();
        fs::create_directories(root_ + "/sub/subsub");
        fs::create_directories(root_ + "/other");
        for (const char* file : {"f1", "sub/f2", "sub/f3", "sub/subsub/f4", "other/f5"}) {
            write_file(root_ + "/" + file, file);
        }
    }
    std::vector<std::string> Run(unsigned flags, const std::string& stop_in = "") {
        Walk walk{root_, {}, stop_in};
        EXPECT_EQ(GetParam()(root_.c_str(), &record, &walk, flags), 0);
        // The order of entries within a folder depends on the file system, so results are compared
        // sorted.
        std::sort(walk.seen.begin(), walk.seen.end());
        return walk.seen;
    }

    TempDir dir_;
    std::string root_;
};

TEST_P(EnumDir, CallsBackForTheKindsAsked) {
    using V = std::vector<std::string>;
    EXPECT_EQ(Run(kEnumFiles | kEnumRecurse),
              (V{"f1", "other/f5", "sub/f2", "sub/f3", "sub/subsub/f4"}));
    EXPECT_EQ(Run(kEnumDirs), (V{"other", "sub"}));
    EXPECT_EQ(Run(kEnumFiles), (V{"f1"}));
    EXPECT_EQ(Run(kEnumDirs | kEnumRecurse), (V{"other", "sub", "sub/subsub"}));
    // Five files and three folders from SetUp make 8; the root itself is not reported.
    EXPECT_EQ(Run(kEnumFiles | kEnumDirs | kEnumRecurse).size(), 8u);
    // record would dereference the null user data, so this also shows that a missing root causes
    // no callback, while the result is still 0.
    EXPECT_EQ(GetParam()((root_ + "/missing").c_str(), &record, nullptr, 7), 0);
}

TEST_P(EnumDir, FalseStopsOnlyItsOwnFolder) {
    // "sub" holds f2, f3 and subsub: the first of them seen stops "sub", while
    // the top level and "other" are walked whole.
    const std::vector<std::string> seen = Run(kEnumFiles | kEnumDirs | kEnumRecurse, "sub");
    const auto in_sub = std::count_if(seen.begin(), seen.end(), [](const std::string& path) {
        return path.rfind("sub/", 0) == 0;
    });
    // One entry, whichever comes first. If that is "sub/subsub", the walk must not go into it
    // either, since "sub/subsub/f4" would be counted as a second one.
    EXPECT_EQ(in_sub, 1) << testing::PrintToString(seen);
    for (const char* expected : {"f1", "other", "other/f5", "sub"}) {
        EXPECT_NE(std::find(seen.begin(), seen.end(), expected), seen.end()) << expected;
    }
}

TEST_P(EnumDir, LongPathsAndLinkCycles) {
    std::string deep = root_ + "/other";
    // Each round adds 61 characters, so the path ends between 1500 and 1560 long while each name
    // stays at 60, well within the usual limit of 255 for one name.
    while (deep.size() < 1500) {
        deep += "/" + std::string(60, 'd');
    }
    fs::create_directories(deep);
    write_file(deep + "/leaf", "leaf");
    ASSERT_EQ(symlink(root_.c_str(), (root_ + "/sub/loop").c_str()), 0);

    const std::vector<std::string> files = Run(kEnumFiles | kEnumRecurse);
    const std::string leaf = deep.substr(root_.size() + 1) + "/leaf";
    EXPECT_NE(std::find(files.begin(), files.end(), leaf), files.end());
    // The five files from SetUp and the new leaf. Following the link would find them again below
    // "sub/loop".
    EXPECT_EQ(files.size(), 6u);  // the link to the root is not followed
    const std::vector<std::string> dirs = Run(kEnumDirs | kEnumRecurse);
    // The link is still reported as a folder, although the walk does not enter it.
    EXPECT_NE(std::find(dirs.begin(), dirs.end(), "sub/loop"), dirs.end());
}

// The index follows the order of the values: 0 is enum_dir_utf8 and gets the suffix "Glib", 1 is
// enum_dir and gets "Posix".
INSTANTIATE_TEST_SUITE_P(Walks, EnumDir, testing::Values(&enum_dir_utf8, &enum_dir),
                         [](const auto& info) { return info.index == 0 ? "Glib" : "Posix"; });

TEST(IsFileWriteable, ReadOnlyAndMissingFilesAreNot) {
    TempDir dir;
    const std::string normal = dir.File("normal");
    const std::string read_only = dir.File("backup");
    write_file(normal, "n");
    write_file(read_only, "r");
    chmod(read_only.c_str(), 0444);  // the read-only attribute, whoever runs the test

    LogCapture capture(5);
    EXPECT_TRUE(is_file_writeable(normal));
    EXPECT_TRUE(has_write_access(normal.c_str()));
    EXPECT_TRUE(capture.Contains("Got writeable ACL result: 1\r\n"));
    // Root may write to a file whatever its mode, so asking the system for access would not be
    // enough here: the answer has to take the mode bits into account.
    EXPECT_FALSE(is_file_writeable(read_only));
    EXPECT_TRUE(capture.Contains("File not writeable: " + read_only + "\r\n"));
    EXPECT_FALSE(is_file_writeable(dir.File("missing")));
    EXPECT_FALSE(has_write_access(dir.File("missing").c_str()));
}

// Text that is valid UTF-8 is kept as it is; otherwise its bytes are read as Windows-1252. Thus
// \xE9 becomes U+00E9, written C3 A9, and \x80 becomes the euro sign U+20AC, written E2 82 AC.
// Bytes without a character keep their number as code point: \x81 becomes U+0081, written C2 81.
TEST(AnsiToUtf8, ConvertsWindows1252AndKeepsUtf8) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"d\xC3\xA9j\xC3\xA0", "d\xC3\xA9j\xC3\xA0"},  // valid UTF-8 stays
        {"\xE9t\xE9", "\xC3\xA9t\xC3\xA9"},            // "été"
        {"\x80 \x93q\x94 \x9F", "\xE2\x82\xAC \xE2\x80\x9Cq\xE2\x80\x9D \xC5\xB8"},  // € “q” Ÿ
        {"a\x81z\x8D\x8F\x90\x9D", "a\xC2\x81z\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},    // unassigned
        {"\xFF", "\xC3\xBF"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ansi_to_utf8(c.in), c.out) << c.in;
        std::string in_place = c.in;
        // The in-place form returns true also when the text needed no change, so the result does
        // not tell whether anything was converted.
        EXPECT_TRUE(ansi_to_utf8(in_place));
        EXPECT_EQ(in_place, c.out);
    }
    // Despite the name, this text comes back unchanged as UTF-8 and not as the single byte \xE9.
    EXPECT_EQ(utf8_to_ansi("\xC3\xA9t\xC3\xA9"), "\xC3\xA9t\xC3\xA9");
}

TEST(Utf8ToLocale, ConvertsOrKeepsTheText) {
    LogCapture capture(4);
    std::string out;
    EXPECT_TRUE(utf8_to_locale("plain", out));
    EXPECT_EQ(out, "plain");
    EXPECT_TRUE(capture.Contains("Convert text from UTF8 to locale: [plain]\r\n"));
    // The byte \xFF cannot occur in UTF-8, so the conversion fails in any locale. The output still
    // receives the original text, which leaves a caller that ignores the result with something to
    // use.
    EXPECT_FALSE(utf8_to_locale("bad \xFF utf-8", out));
    EXPECT_EQ(out, "bad \xFF utf-8");
    EXPECT_TRUE(capture.Contains("ERROR: Convert text from UTF8 to locale failed\r\n"));
}

}  // namespace
