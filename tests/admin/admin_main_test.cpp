/*
 * Covers the admin program's start-up reading and its crash text: the logging options of the
 * command line, the place of the settings file and the header of a crash report. The command-line
 * tests pass made-up arguments through one helper and then look at the resulting log targets,
 * levels and messages. The settings test changes the process environment and puts it back at the
 * end.
 */
#include "admin/admin_main.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "admin/settings.h"
#include "foundation/paths.h"
#include "tests/support/test_support.h"

namespace {

using qbtest::LogCapture;
using qbtest::TempDir;

const char kCommandLineError[] = "Command line error: no file path parameter found!";

// Runs the command-line reading over `args` (the program name is added).
void read_args(std::vector<std::string> args) {
    args.insert(args.begin(), "QbSyncAdmin");
    // Holds pointers into the strings of args, so it is filled only after the program name is
    // inserted; a later insertion could move those strings. No null pointer ends it, so the
    // reading must stay within the count.
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    read_admin_command_line(static_cast<int>(argv.size()), argv.data());
}

TEST(AdminCommandLine, LogFileTakesALevelAndAPath) {
    TempDir dir;
    const std::string path = dir.File("admin.log");
    {
        LogCapture log(5);
        read_args({"--log_screen", "4", "--log_file", "5", path});
        EXPECT_TRUE(debug_log_has_target(kLogTargetFile));
        EXPECT_FALSE(log.Contains(kCommandLineError));
        debug_log(5, "into the file\n");
    }
    // Read back only after the block has ended and the capture object is gone.
    EXPECT_NE(qbtest::read_file(path).find("into the file"), std::string::npos);
}

TEST(AdminCommandLine, MissingValuesEndTheReading) {
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        bool error;
    };
    // The first three cases each lack a value: "--log_file 5" has a level but no path. The last is
    // complete but starts with an unknown word, which must not log the error.
    const Case cases[] = {
        {{"--log_file", "5"}, true},
        {{"--log_screen"}, true},
        {{"--log_action"}, true},
        {{"other", "--log_screen", "1"}, false},
    };
    for (const Case& c : cases) {
        LogCapture log(3);
        read_args(c.args);
        EXPECT_EQ(log.Contains(kCommandLineError), c.error) << c.args[0];
        EXPECT_FALSE(debug_log_has_target(kLogTargetFile));
    }
}

TEST(AdminCommandLine, LogActionSetsTheRingLevel) {
    {
        LogCapture log(5);
        read_args({"--log_action", "3"});
        // Checking 3 and 4 together pins the boundary: the given level is itself included.
        EXPECT_TRUE(debug_log_level_enabled(3));
        EXPECT_FALSE(debug_log_level_enabled(4));
    }
    {
        // "--log_file" is taken as the level (0); the reading goes on after it.
        LogCapture log(5);
        TempDir dir;
        // The first "--log_file" is used up as the value of "--log_action", giving level 0 and no
        // memory target. The second is then read as an option with level 4 and a path.
        read_args({"--log_action", "--log_file", "--log_file", "4", dir.File("x.log")});
        EXPECT_FALSE(debug_log_has_target(kLogTargetMemory));
        EXPECT_TRUE(debug_log_has_target(kLogTargetFile));
    }
}

TEST(AdminSettings, PathComesFromUserdbIniOrTheDataDirectory) {
    const char* saved = std::getenv("USERDB_INI");
    // Copied because the pointer from getenv may stop being valid once the variable is changed.
    std::string kept = saved != nullptr ? saved : "";
    setenv("USERDB_INI", "/some/where/settings.ini", 1);
    EXPECT_EQ(get_settings_path(), "/some/where/settings.ini");
    setenv("USERDB_INI", "", 1);
    // A variable that is set but empty is taken as it is; the data directory is used only when the
    // variable is unset.
    EXPECT_EQ(get_settings_path(), "");
    unsetenv("USERDB_INI");
    EXPECT_EQ(get_settings_path(), std::string(get_data_dir()) + "userdb.ini");
    if (saved != nullptr) {
        setenv("USERDB_INI", kept.c_str(), 1);
    }
}

TEST(AdminCrashHeader, LinesComeInOrder) {
    const std::string header = make_gui_crash_header(11);
    const char* lines[] = {
        "VERSION INFO: QbSyncAdmin 1.0.0",        "Crashed on: ", "(signal: 11, SIGSEGV)",
        "Build INFO: Linux (64-bit) [Built on: ", "OS: ",         "GTK version used: 2."};
    size_t at = 0;
    for (const char* line : lines) {
        size_t found = header.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << header;
        // The next search starts from this match, so a line that appears only earlier in the
        // header fails the test.
        at = found;
    }
    EXPECT_NE(header.find(", compiled: 2."), std::string::npos);
    // Signal 0 gives a header that speaks of a debug log being created.
    EXPECT_NE(make_gui_crash_header(0).find("Debug log created on: "), std::string::npos);
}

}  // namespace
