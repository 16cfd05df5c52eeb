/*
 * Checks the text make_crash_header returns for signal 0, the debug log form, and for signal 11,
 * the crash form. Values are found by label and cut at CR LF, so the order of the lines does not
 * matter, and dates are checked by shape alone because they change with each run.
 */
#include "server/run_server.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

// The text after |prefix| in |text| up to the line's CR LF; "" when absent.
std::string line_after(const std::string& text, const std::string& prefix) {
    size_t start = text.find(prefix);
    if (start == std::string::npos) {
        return "";
    }
    start += prefix.size();
    // Without a CR LF, find gives npos, and npos - start still exceeds what is left, so substr
    // returns the rest of the text.
    return text.substr(start, text.find("\r\n", start) - start);
}

// "yyyy.mm.dd hh:mm:ss": 'd' stands for a digit.
bool is_date_time(const std::string& text) {
    const std::string form = "dddd.dd.dd dd:dd:dd";
    if (text.size() != form.size()) {
        return false;
    }
    for (size_t i = 0; i < form.size(); ++i) {
        bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
        if (form[i] == 'd' ? !digit : text[i] != form[i]) {
            return false;
        }
    }
    return true;
}

TEST(CrashHeader, NamesVersionBuildSystemAndDebugLogOrSignal) {
    const std::string debug = make_crash_header(0);
    EXPECT_EQ(line_after(debug, "VERSION INFO: "), "QbSyncServer 1.0.0") << debug;
    EXPECT_TRUE(is_date_time(line_after(debug, "Debug log created on: "))) << debug;
    // rfind from position 0 tests for a prefix, which leaves the build date free.
    EXPECT_EQ(line_after(debug, "Build INFO: ").rfind("Linux (64-bit) [Built on: ", 0), 0u)
        << debug;
    EXPECT_FALSE(line_after(debug, "OS: ").empty()) << debug;

    const std::string crash = make_crash_header(11);
    EXPECT_EQ(crash.find("Debug log created on"), std::string::npos);
    const std::string crashed = line_after(crash, "Crashed on: ");
    EXPECT_TRUE(is_date_time(crashed.substr(0, 19))) << crash;
    EXPECT_EQ(crashed.substr(19), " (signal: 11, SIGSEGV)") << crash;
}

}  // namespace
