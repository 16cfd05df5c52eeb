/*
 * Tests the path helpers: splitting and editing names, classifying files by extension, converting
 * links, normalizing and relativizing paths, and finding or creating folders. Most tests are
 * tables of pure text in which both slash and backslash occur. The home and data directories are
 * kept for the life of the process, so their test starts this executable again with a prepared
 * environment and judges it by the exit status. The remaining tests work on the environment or the
 * disk directly.
 */
#include "foundation/paths.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

using qbtest::file_mode;
using qbtest::TempDir;

// Runs the given test of this executable in a new process (so process-wide
// caches start empty) with `env` added to the environment; returns its exit
// status, -1 when it did not exit normally.
int run_test_in_child(const std::string& test, const std::vector<std::string>& env) {
    // The second flag is needed because the tests run this way carry the DISABLED_ prefix, which
    // otherwise makes GoogleTest skip them.
    std::vector<std::string> strings = {"--gtest_filter=" + test,
                                        "--gtest_also_run_disabled_tests"};
    std::string exe = fs::read_symlink("/proc/self/exe");
    std::vector<char*> argv = {exe.data(), strings[0].data(), strings[1].data(), nullptr};
    std::vector<std::string> env_strings = env;
    for (char** e = environ; *e != nullptr; ++e) {
        env_strings.emplace_back(*e);  // entries given first win in getenv
    }
    // Pointers are collected only once env_strings is complete. Taking them while it still grows
    // would leave them dangling when the vector moves its strings.
    std::vector<char*> envp;
    for (auto& s : env_strings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    pid_t pid;
    // posix_spawn returns an error number directly; anything but 0 means there is no child to wait
    // for.
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
        return -1;
    }
    int status = 0;
    // A child ended by a signal has no exit status. It gives -1, which also fails the callers'
    // comparison with 0.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

}  // namespace

TEST(Paths, PartsOfAPath) {
    struct Case {
        const char* path;
        const char* file_name;
        const char* dir_part;
        const char* parent;  // separator '\'
        const char* extension;
        const char* base_name;
    };
    // A final separator is skipped for the file name and the parent, but the directory part keeps
    // it: "C:\a\b\" gives "b", "C:\a\" and the whole text. With no separator at all, the directory
    // part is the path itself and the parent is just the separator. The parent gets the requested
    // separator after the cut, so "/home/u/x.tar.gz" gives "/home/u\". Dots in folder names do not
    // start an extension.
    const Case cases[] = {
        {"C:\\a\\b.qbd", "b.qbd", "C:\\a\\", "C:\\a\\", ".qbd", "b"},
        {"C:\\a\\b\\", "b", "C:\\a\\b\\", "C:\\a\\", "", "b"},
        {"C:\\a\\", "a", "C:\\a\\", "C:\\", "", "a"},
        {"b.qbd", "b.qbd", "b.qbd", "\\", ".qbd", "b"},
        {"\\", "", "\\", "\\", "", ""},
        {"", "", "", "\\", "", ""},
        {"/home/u/x.tar.gz", "x.tar.gz", "/home/u/", "/home/u\\", ".gz", "x.tar"},
        {"/home", "home", "/", "\\", "", "home"},
        {"C:\\a.b\\x", "x", "C:\\a.b\\", "C:\\a.b\\", "", "x"},
        {"a/b\\c.QBD", "c.QBD", "a/b\\", "a/b\\", ".QBD", "c"},
        {".hidden", ".hidden", ".hidden", "\\", ".hidden", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(get_file_name(c.path), c.file_name);
        EXPECT_EQ(get_dir_part(c.path), c.dir_part);
        EXPECT_EQ(get_parent_dir(c.path, '\\'), c.parent);
        EXPECT_EQ(get_extension(c.path), c.extension);
        EXPECT_EQ(get_base_name(c.path), c.base_name);
    }
    // Without a second argument the parent ends in a slash.
    EXPECT_EQ(get_parent_dir("/home/u/x.qbd"), "/home/u/");
    EXPECT_EQ(get_file_name(nullptr), "");
}

TEST(Paths, EntryFolderCutsAtTheLastSlashOnly) {
    struct Case {
        const char* path;
        const char* folder;
    };
    // Unlike get_dir_part, the result has no final slash except for the root, and a path without a
    // slash gives "." instead of itself. In "//b" both slashes fold into the root.
    const Case cases[] = {
        {"/store/sync/0123abcd.qbd", "/store/sync"},
        {"a/b", "a"},
        {"a/b/", "a/b"},  // no trailing slash is dropped first
        {"/b", "/"},
        {"/", "/"},
        {"//b", "/"},
        {"b.qbd", "."},
        {"", "."},
        {"a\\b", "."},  // a backslash is part of a Linux name
        {"/x/y\\z", "/x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(get_entry_folder(c.path), c.folder) << c.path;
    }
}

TEST(Paths, SeparatorsAndExtensionEdits) {
    std::string s;
    ensure_trailing_separator(s, '/');
    EXPECT_EQ(s, "/");
    // A backslash already counts as a separator, so no slash is added although one is requested.
    s = "a\\";
    ensure_trailing_separator(s, '/');
    EXPECT_EQ(s, "a\\");
    s = "a";
    ensure_trailing_separator(s);
    EXPECT_EQ(s, "a/");
    strip_trailing_separator(s);
    EXPECT_EQ(s, "a");
    strip_trailing_separator(s);
    EXPECT_EQ(s, "a");
    EXPECT_TRUE(ends_with_separator("x\\"));
    EXPECT_FALSE(ends_with_separator(""));

    s = "/d/notes.tar.qbd";
    strip_extension(s);
    EXPECT_EQ(s, "/d/notes.tar");
    // Only the last extension is exchanged: ".tar" is what remained after stripping ".qbd". In the
    // next case the dot belongs to the folder, so the new extension is appended.
    replace_extension(s, ".qbz");
    EXPECT_EQ(s, "/d/notes.qbz");
    s = "/d.x/noext";
    replace_extension(s, ".bak");
    EXPECT_EQ(s, "/d.x/noext.bak");

    // A letter followed by a colon is enough to count as absolute, even without a separator,
    // whereas a digit before the colon is not.
    const std::pair<const char*, bool> absolute[] = {
        {"", false},    {"/x", true},   {"\\x", true},  {"\\\\srv\\share", true}, {"C:x", true},
        {"c:\\", true}, {"x/y", false}, {"1:x", false}, {"./x", false},
    };
    for (auto [path, expected] : absolute) {
        EXPECT_EQ(is_absolute_path(path), expected) << path;
    }
}

TEST(Paths, TestsByExtension) {
    struct Case {
        const char* path;
        bool document, html, encrypted, sqlite, unencrypted, image;
    };
    // Case is ignored and the last extension decides, so "a.qbd.bak" is no document. The encrypted
    // kinds are .qbe and .qbde, the SQLite kinds .qbdb and .qbde. A file that is no document is
    // neither encrypted nor unencrypted, so one answer is not simply the opposite of the other.
    const Case cases[] = {
        {"a.qbd", true, true, false, false, true, false},
        {"/x/A.QBD", true, true, false, false, true, false},
        {"a.qbe", true, true, true, false, false, false},
        {"a.qbz", true, true, false, false, true, false},
        {"a.qbdb", true, false, false, true, true, false},
        {"a.QbDe", true, false, true, true, false, false},
        {"a.html", false, false, false, false, false, false},
        {"a.qbd.bak", false, false, false, false, false, false},
        {"dir.qbd\\file", false, false, false, false, false, false},
        {"p.JPEG", false, false, false, false, false, true},
        {"p.gif", false, false, false, false, false, true},
        {"p.png", false, false, false, false, false, true},
        {"p.jpg", false, false, false, false, false, true},
        {"p.bmp", false, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(is_document_file(c.path), c.document);
        EXPECT_EQ(is_html_document(c.path), c.html);
        EXPECT_EQ(is_encrypted_document(c.path), c.encrypted);
        EXPECT_EQ(is_sqlite_document(c.path), c.sqlite);
        EXPECT_EQ(is_unencrypted_document(c.path), c.unencrypted);
        EXPECT_EQ(is_image_file(c.path), c.image);
    }
}

TEST(Paths, Links) {
    EXPECT_TRUE(is_link_url("file:///C:/x.qbd"));
    EXPECT_TRUE(is_link_url("lua:///script"));
    EXPECT_FALSE(is_link_url("file://host/x"));
    EXPECT_FALSE(is_link_url("http://x"));
    EXPECT_FALSE(is_link_url(""));

    // The third slash goes when a drive letter follows and stays otherwise, as it is then the root
    // of the path.
    const std::pair<const char*, const char*> converted[] = {
        {"file:///C:/docs/x.qbd", "C:/docs/x.qbd"},
        {"file:///home/u/x.qbd", "/home/u/x.qbd"},
        {"lua:///s.lua", "/s.lua"},
        {"file://rel/x", "rel/x"},
    };
    for (auto [link, expected] : converted) {
        std::string text = link;
        EXPECT_TRUE(link_to_local_path(text)) << link;
        EXPECT_EQ(text, expected);
    }
    std::string other = "http://x";
    // A text that is not such a link gives false and must be left as it was.
    EXPECT_FALSE(link_to_local_path(other));
    EXPECT_EQ(other, "http://x");
}

TEST(Paths, NormalizePath) {
    struct Case {
        const char* base;
        const char* path;
        const char* expected;
    };
    // The path is joined to the base, separators become slashes, and ".." removes the level before
    // it. For "C:\a" with "b\..\..\c", the first ".." removes b, the second removes a, and "C:/c"
    // remains. Steps above the root or the drive are dropped without failing.
    const Case cases[] = {
        {"C:\\docs\\sub", "..\\x.qbd", "C:/docs/x.qbd"},
        {"C:\\a", "b\\..\\..\\c", "C:/c"},
        {"C:\\", "..\\x", "C:/x"},
        {"C:\\a", ".\\b", "C:/a/b"},
        {"/home/u/docs/", "../img/./p.png", "/home/u/img/p.png"},
        {"/home/u/docs", "a/b/../../c", "/home/u/docs/c"},
        {"", "/a/b/../c", "/a/c"},
        {"", "../x", "x"},  // nothing to climb out of
        {"/r", "../../../x", "/x"},
        {"C:\\", "..\\..\\x", "C:/x"},
        {"/a/b", "c../d", "/a/b/d"},  // "../" counts also directly after a name
    };
    for (const Case& c : cases) {
        std::string path = c.path;
        EXPECT_TRUE(normalize_path(path, c.base));
        EXPECT_EQ(path, c.expected) << c.base << " + " << c.path;
    }
}

TEST(Paths, MakeRelativePath) {
    struct Case {
        const char* path;
        const char* base;
        bool result;
        const char* expected;
    };
    // Folders are compared without regard to case, and each base level beyond the shared part
    // costs one "../". Against "/home/u/b/c/" the levels b and c give "../../a/x.html". False
    // means no relative form exists, as with another drive or a path that is already relative;
    // separators are converted to slashes even then.
    const Case cases[] = {
        {"C:\\Docs\\x\\y.qbd", "c:\\docs\\out\\", true, "../x/y.qbd"},
        {"D:\\x", "C:\\y\\", false, "D:/x"},
        {"/home/u/a/x.html", "/home/u/b/c/", true, "../../a/x.html"},
        {"/home/u/x.html", "/home/u/", true, "x.html"},
        {"/a/x", "/b/", true, "../a/x"},
        {"rel/x", "other/", false, "rel/x"},
        // Without a final separator the base's last name is not a level.
        {"/home/u/a/x", "/home/u/b", true, "a/x"},
    };
    for (const Case& c : cases) {
        std::string path = c.path;
        EXPECT_EQ(make_relative_path(path, c.base), c.result) << c.path;
        EXPECT_EQ(path, c.expected) << c.path << " against " << c.base;
    }

    // A relative link made for an export folder leads back to the file.
    const char* targets[] = {"/srv/notes/a/b/x.qbd", "/srv/notes/x.qbd", "/srv/y/z/w.png"};
    // For the last target the shared part is "/srv/", so the link climbs out of out and notes
    // before descending to y/z/w.png.
    for (const char* target : targets) {
        std::string link = target;
        ASSERT_TRUE(make_relative_path(link, "/srv/notes/out/"));
        EXPECT_TRUE(normalize_path(link, "/srv/notes/out/"));
        EXPECT_EQ(link, target);
    }
}

TEST(Paths, HomeDirectoryLookupOrder) {
    const char* saved_q = getenv("QUILLBOXPRO_HOME");
    const char* saved_h = getenv("HOME");
    // Copies the values, because setenv and unsetenv may invalidate what getenv returned. The
    // pointers are later tested only for null, to tell an unset variable from an empty one.
    const std::string old_q = saved_q ? saved_q : "", old_h = saved_h ? saved_h : "";
    // Asked before HOME is changed, since GLib takes HOME into account and keeps its first answer.
    const std::string glib_home = g_get_home_dir();

    struct Case {
        const char* q;  // nullptr: unset
        const char* home;
        std::string expected;
    };
    // Unset and empty differ for the first variable: unset moves on to HOME, empty goes straight
    // to GLib's answer. An empty HOME is treated like a missing one.
    const Case cases[] = {
        {"/q", "/h", "/q"},    {"", "/h", glib_home},  // set but empty: HOME is not consulted
        {nullptr, "/h", "/h"}, {nullptr, "", glib_home}, {nullptr, nullptr, glib_home},
    };
    for (const Case& c : cases) {
        c.q ? setenv("QUILLBOXPRO_HOME", c.q, 1) : unsetenv("QUILLBOXPRO_HOME");
        c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
        EXPECT_EQ(find_home_dir(), c.expected) << (c.q ? c.q : "(unset)");
    }
    saved_q ? setenv("QUILLBOXPRO_HOME", old_q.c_str(), 1) : unsetenv("QUILLBOXPRO_HOME");
    saved_h ? setenv("HOME", old_h.c_str(), 1) : unsetenv("HOME");
}

// Runs in its own process (started by DataDirectoryIsFixedAndPrivate) with
// QUILLBOXPRO_HOME, QB_EXPECTED_HOME and QB_EXPECTED_DATA set; QB_MAKE_DATA_DIR
// chooses make_data_dir over creating a folder inside the data directory.
TEST(PathsChild, DISABLED_DataDirectory) {
    // Constructing a string from a null pointer is undefined, so this test depends on the parent
    // having set both variables.
    const std::string home = getenv("QB_EXPECTED_HOME");
    const std::string data = getenv("QB_EXPECTED_DATA");
    EXPECT_EQ(get_home_dir(), home);
    EXPECT_EQ(std::string(get_data_dir()), data);

    // The first lookup is kept for the process.
    setenv("QUILLBOXPRO_HOME", "/elsewhere", 1);
    EXPECT_EQ(get_home_dir(), home);
    EXPECT_EQ(std::string(get_data_dir()), data);

    // The data directory is private whoever creates it; folders inside are not.
    umask(022);
    // The lookups above must not have created the directory as a side effect; otherwise the
    // creation below would prove nothing.
    EXPECT_FALSE(is_directory(data.c_str()));
    if (getenv("QB_MAKE_DATA_DIR") != nullptr) {
        ASSERT_TRUE(make_data_dir());
        EXPECT_TRUE(make_data_dir());  // already there
    } else {
        // The data path ends in a slash, so the folder names can be appended directly. The data
        // directory itself is missing and is made on the way.
        ASSERT_TRUE(make_dirs(data + "sync/temp"));
        EXPECT_EQ(file_mode(data + "sync"), 0755u);
        EXPECT_EQ(file_mode(data + "sync/temp"), 0755u);
        EXPECT_TRUE(make_dirs(data + "sync/temp"));  // already there
    }
    EXPECT_EQ(file_mode(data), 0700u);

    const std::string app = get_app_path();
    EXPECT_EQ(app, fs::read_symlink("/proc/self/exe").string());
    EXPECT_TRUE(is_absolute_path(app));
}

TEST(Paths, DataDirectoryIsFixedAndPrivate) {
    TempDir dir;
    // The name contains a blank and the folder does not exist yet, so both have to be coped with
    // by the child.
    const std::string home = dir.path() + "/user home";
    EXPECT_EQ(run_test_in_child("PathsChild.DISABLED_DataDirectory",
                                {"QUILLBOXPRO_HOME=" + home, "QB_EXPECTED_HOME=" + home,
                                 "QB_EXPECTED_DATA=" + home + "/.quillbox/"}),
              0);
    // A home given with a final separator; the parents are made as well.
    const std::string home2 = dir.path() + "/a/b/";
    EXPECT_EQ(run_test_in_child("PathsChild.DISABLED_DataDirectory",
                                {"QUILLBOXPRO_HOME=" + home2, "QB_EXPECTED_HOME=" + home2,
                                 "QB_EXPECTED_DATA=" + home2 + ".quillbox/", "QB_MAKE_DATA_DIR=1"}),
              0);
}

TEST(Paths, DirectoriesOnDisk) {
    TempDir dir;
    EXPECT_TRUE(is_directory(dir.path().c_str()));
    EXPECT_TRUE(is_directory((dir.path() + "/").c_str()));
    EXPECT_FALSE(is_directory(nullptr));
    EXPECT_FALSE(is_directory(""));
    const std::string file = dir.path() + "/f";
    fclose(fopen(file.c_str(), "w"));
    EXPECT_FALSE(is_directory(file.c_str()));
    EXPECT_FALSE(make_dirs(file + "/sub"));  // a file stands in the way
    EXPECT_FALSE(make_dirs(""));

    EXPECT_TRUE(ends_with_separator(get_temp_dir()));
    EXPECT_TRUE(is_directory(get_temp_dir().c_str()));
    // The argument becomes the extension, without a dot in the call. What comes back is a free
    // name in the temporary folder; the file itself is not created.
    const std::string name = get_temp_file_name("qbtest");
    EXPECT_EQ(get_dir_part(name.c_str()), get_temp_dir());
    EXPECT_EQ(get_extension(name.c_str()), ".qbtest");
    EXPECT_FALSE(fs::exists(name));
}
