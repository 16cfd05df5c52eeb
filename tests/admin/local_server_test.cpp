/*
 * Runs the real start of a detached program and checks the names used for the server and for file
 * dialogs. The start test launches a shell script that records its arguments, folder, parent and
 * session in a report file, then waits for that file and reads it. The name tests are plain tables
 * of input and expected result.
 */
#include "admin/local_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "admin/file_dialog.h"
#include "admin/main_window_actions.h"
#include "foundation/paths.h"
#include "tests/support/test_support.h"

namespace {

TEST(LocalServer, LiesInTheToolsFolder) {
    // The name is appended without a separator, so the parent folder has to end in one.
    EXPECT_EQ(local_server_path(), get_parent_dir(get_app_path().c_str()) + "QbSyncServer");
}

TEST(LocalServer, StartsDetachedWithArgumentsAsTheyAre) {
    qbtest::TempDir dir;
    const std::string program = dir.File("fake server");
    const std::string report = dir.File("report");
    // Writes its arguments, folder, parent and session.
    qbtest::write_file(program,
                       "#!/bin/sh\n"
                       // After the ")" ending the name in /proc/<pid>/stat: state,
                       // parent, group, session.
                       "stat=$(sed 's/.*) //' /proc/$$/stat)\n"
                       "{ for a in \"$@\"; do echo \"arg:$a\"; done; echo \"cwd:$(pwd)\";"
                       " echo \"ppid:$(echo $stat | cut -d' ' -f2)\";"
                       " echo \"sid:$(echo $stat | cut -d' ' -f4)\"; echo \"pid:$$\"; } > '" +
                           report + ".part' && mv '" + report + ".part' '" + report + "'\n");
    chmod(program.c_str(), 0700);
    std::string error;
    ASSERT_TRUE(
        start_detached_program(program, {"--log_screen", "4", "a 'b' $c"}, dir.path(), error))
        << error;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!qbtest::file_mode(report) != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The script writes to ".part" and renames it last, so a report under this name is complete.
    const std::string text = qbtest::read_file(report);
    EXPECT_NE(text.find("arg:--log_screen\narg:4\narg:a 'b' $c\n"), std::string::npos) << text;
    EXPECT_NE(text.find("cwd:" + dir.path() + "\n"), std::string::npos) << text;
    // Not our child, and a session of its own.
    EXPECT_EQ(text.find("ppid:" + std::to_string(getpid()) + "\n"), std::string::npos) << text;
    // The search starts at "sid:" because "ppid:" also contains "pid:". The line break stays in
    // the value: "pid:42\n" gives "42\n", so the next check matches the whole number and not just
    // its beginning.
    const std::string pid = text.substr(text.find("pid:", text.find("sid:")) + 4);
    EXPECT_NE(text.find("sid:" + pid), std::string::npos) << text;

    // A program that cannot be started is reported to the caller at once, with a text.
    EXPECT_FALSE(start_detached_program(dir.File("missing"), {}, dir.path(), error));
    EXPECT_FALSE(error.empty());
}

TEST(DownloadNames, SuggestOnlyAFileName) {
    // Both kinds of slash separate folders, and a trailing one is ignored. When no usable name
    // remains, "document" stands in.
    const std::pair<const char*, const char*> cases[] = {
        {"notes.qbz", "notes.qbz"}, {"../../.bashrc", ".bashrc"}, {"C:\\docs\\a.qbd", "a.qbd"},
        {"/etc/", "etc"},           {"..", "document"},           {"", "document"},
    };
    for (const auto& [name, suggested] : cases) {
        EXPECT_EQ(suggested_file_name(name), suggested) << name;
    }
}

TEST(FileDialogNames, FilterNameGivesTheExtension) {
    // The last brackets count, and the first pattern in them: "a (x) (*.txt)" gives ".txt".
    const std::pair<const char*, const char*> cases[] = {
        {"Documents (*.qbd)", ".qbd"},
        {"All (*.qbd, *.qbz)", ".qbd"},
        {"a (x) (*.txt)", ".txt"},
        {"No pattern", ""},
        {"Odd )(", ""},
        {"Empty ()", ""},
    };
    for (const auto& [name, extension] : cases) {
        EXPECT_EQ(filter_name_extension(name), extension) << name;
    }
}

}  // namespace
