/*
 * Follows a ServerSettings through its stages: parse_command_line fills it from the arguments,
 * apply_config_file fills what they left from the ini file or from defaults, and validate_settings
 * accepts or refuses the outcome. The order matters, since values given on the command line must
 * survive the file. Table cases each start from a fresh ServerSettings, so none depends on
 * another.
 */
#include "server/server_config.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/ini_file.h"
#include "tests/server/server_test_util.h"

namespace {

using qbtest::TempDir;
using qbtest::write_file;

// The list is taken by value, so putting the program's name in front as argv[0] leaves the
// caller's list as it was: {"--port", "7"} is parsed with an argc of 3.
bool parse(std::vector<const char*> args, ServerSettings& settings) {
    args.insert(args.begin(), "QbSyncServer");
    return parse_command_line(static_cast<int>(args.size()), args.data(), settings);
}

TEST(ParseCommandLine, ReadsOptionsAndStopsOrSkipsWhereValuesAreMissing) {
    struct Case {
        const char* label;
        std::vector<const char*> args;
        // False once --version, --help or -h is met. Options before it are kept and those after it
        // are not read: "--port 8 --version --port 9" leaves port 8.
        bool go_on;
        // -1 stands for not given in the first three, and a negative argument ends up the same;
        // log_action is 5 when not given.
        int port, log_screen, log_file, log_action;
        const char* log_path;
        const char* config;
    };
    // --log_file needs two values, a level and a path, and takes the second even if it looks like
    // an option: after "--log_file 5 --log_screen" the path is "--log_screen" and the screen level
    // stays -1. With only the 5 left, the level stays -1 too, while the port read earlier is kept.
    // Numbers are read from their leading digits, so "12ab" gives 12 and "x" gives 0.
    const Case cases[] = {
        {"none", {}, true, -1, -1, -1, 5, "", ""},
        {"all",
         {"--port", "6000", "--log_screen", "3", "--log_file", "6", "/x.log", "--log_action", "2",
          "--config", "/c.ini"},
         true,
         6000,
         3,
         6,
         2,
         "/x.log",
         "/c.ini"},
        {"verb and unknown options skipped",
         {"-install", "--bogus", "--port", "7"},
         true,
         7,
         -1,
         -1,
         5,
         "",
         ""},
        {"negative counts as not given",
         {"--port", "-5", "--log_screen", "-1"},
         true,
         -1,
         -1,
         -1,
         5,
         "",
         ""},
        {"leading digits", {"--port", "12ab", "--log_screen", "x"}, true, 12, 0, -1, 5, "", ""},
        {"port without value is skipped",
         {"--log_screen", "2", "--port"},
         true,
         -1,
         2,
         -1,
         5,
         "",
         ""},
        {"log_file takes the next two arguments",
         {"--port", "9", "--log_file", "5", "--log_screen"},
         true,
         9,
         -1,
         5,
         5,
         "--log_screen",
         ""},
        {"log_file as last two stops",
         {"--port", "9", "--log_file", "5"},
         true,
         9,
         -1,
         -1,
         5,
         "",
         ""},
        {"version ends", {"--port", "8", "--version", "--port", "9"}, false, 8, -1, -1, 5, "", ""},
        {"--help ends", {"--port", "8", "--help", "--port", "9"}, false, 8, -1, -1, 5, "", ""},
        {"-h ends", {"-h", "--port", "9"}, false, -1, -1, -1, 5, "", ""},
    };
    for (const Case& c : cases) {
        ServerSettings s;
        EXPECT_EQ(parse(c.args, s), c.go_on) << c.label;
        EXPECT_EQ(s.port, c.port) << c.label;
        EXPECT_EQ(s.log_screen_level, c.log_screen) << c.label;
        EXPECT_EQ(s.log_file_level, c.log_file) << c.label;
        EXPECT_EQ(s.log_action_level, c.log_action) << c.label;
        EXPECT_EQ(s.log_file_path, c.log_path) << c.label;
        EXPECT_EQ(s.config_path, c.config) << c.label;
    }
    ServerSettings s;
    parse({"--reset-admin-password"}, s);
    EXPECT_TRUE(s.reset_admin_password);
}

TEST(ConfigFile, FillsWhatTheCommandLineLeftAndDefaultsTheRest) {
    TempDir dir;
    const std::string path = dir.File("sync_server.ini");
    // Each value here differs from the default checked further down, so a key that was not read
    // would show. CertificatePassword and the admin hash are left out to show what an absent key
    // gives.
    write_file(path,
               "[Service]\nPort=7000\nMaxRequestBytes=4096\nMaxInflateRatio=12\n"
               "[Security]\nCertificatePath=/etc/qb.pem\nCertificateKeySize=4096\n"
               "MinTlsVersion=1.3\n"
               "[Logging]\nLogFilePath=/var/log/qb.log\nLogFileLevel=3\nLogScreenLevel=0\n");
    IniFile ini;
    ASSERT_TRUE(ini.Load(path.c_str()));

    ServerSettings from_file;
    apply_config_file(ini, from_file);
    EXPECT_EQ(from_file.port, 7000);
    EXPECT_EQ(from_file.max_request_bytes, 4096);
    EXPECT_EQ(from_file.max_inflate_ratio, 12);
    EXPECT_EQ(from_file.certificate_path, "/etc/qb.pem");
    EXPECT_EQ(from_file.certificate_password, "tulipvan");
    EXPECT_EQ(from_file.certificate_key_size, 4096);
    EXPECT_EQ(from_file.default_admin_hash, "");  // not set: a random password
    EXPECT_EQ(from_file.min_tls_version, "1.3");
    EXPECT_EQ(from_file.log_file_path, "/var/log/qb.log");
    EXPECT_EQ(from_file.log_file_level, 3);
    // 0 is a level in its own right: it must not be taken for not given and replaced by the
    // default 4.
    EXPECT_EQ(from_file.log_screen_level, 0);

    // The file offers port 7000 and levels 3 and 0, yet the four values from the command line
    // stay, because the file is applied after parsing and fills only what is still unset.
    ServerSettings given;
    ASSERT_TRUE(parse({"--port", "6000", "--log_file", "6", "/x.log", "--log_screen", "2"}, given));
    apply_config_file(ini, given);
    EXPECT_EQ(given.port, 6000);
    EXPECT_EQ(given.log_file_path, "/x.log");
    EXPECT_EQ(given.log_file_level, 6);
    EXPECT_EQ(given.log_screen_level, 2);

    // An empty IniFile has no keys, so each setting takes its default; 1073741824 is 1 GiB.
    ServerSettings defaults;
    apply_config_file(IniFile(), defaults);
    EXPECT_EQ(defaults.port, 57201);
    EXPECT_EQ(defaults.max_request_bytes, 1073741824);
    EXPECT_EQ(defaults.max_inflate_ratio, 64);
    EXPECT_EQ(defaults.certificate_path, "");
    EXPECT_EQ(defaults.certificate_key_size, 2048);
    EXPECT_EQ(defaults.min_tls_version, "1.0");
    EXPECT_EQ(defaults.log_file_level, 5);
    EXPECT_EQ(defaults.log_screen_level, 4);
    // The defaults must pass validation themselves, or a server without a config file would be
    // refused.
    std::string error;
    EXPECT_TRUE(validate_settings(defaults, error)) << error;
}

TEST(ValidateSettings, RefusesValuesTheServerCannotRunWith) {
    // Each case changes one field of otherwise acceptable settings, so the verdict rests on that
    // field. The cases sit on both sides of the limits: ports 0 to 65535, inflate ratios 1 to
    // 65536, requests up to 16 GiB. That last limit is built from int64_t{16} because 16 << 30
    // does not fit a 32-bit int.
    const struct {
        const char* label;
        // A plain function pointer is enough, since a lambda without captures converts to it.
        void (*change)(ServerSettings&);
        bool ok;
    } cases[] = {
        {"port 0 (system's choice)", [](ServerSettings& s) { s.port = 0; }, true},
        {"port 65535", [](ServerSettings& s) { s.port = 65535; }, true},
        {"port 65536", [](ServerSettings& s) { s.port = 65536; }, false},
        {"negative port", [](ServerSettings& s) { s.port = -2; }, false},
        {"TLS 1.2", [](ServerSettings& s) { s.min_tls_version = "1.2"; }, true},
        {"TLS 1.1", [](ServerSettings& s) { s.min_tls_version = "1.1"; }, false},
        {"TLS empty", [](ServerSettings& s) { s.min_tls_version = ""; }, false},
        {"no request body", [](ServerSettings& s) { s.max_request_bytes = 0; }, false},
        {"16 GiB of request", [](ServerSettings& s) { s.max_request_bytes = int64_t{16} << 30; },
         true},
        {"one byte over 16 GiB",
         [](ServerSettings& s) { s.max_request_bytes = (int64_t{16} << 30) + 1; }, false},
        {"largest 64-bit request", [](ServerSettings& s) { s.max_request_bytes = INT64_MAX; },
         false},
        {"inflate ratio 1", [](ServerSettings& s) { s.max_inflate_ratio = 1; }, true},
        {"inflate ratio 0", [](ServerSettings& s) { s.max_inflate_ratio = 0; }, false},
        {"negative inflate ratio", [](ServerSettings& s) { s.max_inflate_ratio = -64; }, false},
        {"open documents' memory by default",
         [](ServerSettings& s) { s.max_open_document_bytes = 0; }, true},
        {"open documents' memory 1 byte", [](ServerSettings& s) { s.max_open_document_bytes = 1; },
         true},
        {"negative open documents' memory",
         [](ServerSettings& s) { s.max_open_document_bytes = -1; }, false},
        {"inflate ratio 65536", [](ServerSettings& s) { s.max_inflate_ratio = 65536; }, true},
        {"inflate ratio 65537", [](ServerSettings& s) { s.max_inflate_ratio = 65537; }, false},
        {"no admin hash (random password)", [](ServerSettings& s) { s.default_admin_hash = ""; },
         true},
        {"lower-case admin hash",
         [](ServerSettings& s) { s.default_admin_hash = std::string(64, 'a'); }, true},
        {"upper-case admin hash",
         [](ServerSettings& s) { s.default_admin_hash = std::string(64, 'A'); }, false},
        {"short admin hash", [](ServerSettings& s) { s.default_admin_hash = std::string(63, 'a'); },
         false},
    };
    for (const auto& c : cases) {
        ServerSettings s;
        // A fresh ServerSettings has port -1, which apply_config_file would normally replace.
        // Setting it here keeps the port from deciding cases about other fields; it must come
        // before change, which may set a port of its own.
        s.port = kDefaultPort;
        c.change(s);
        std::string error;
        EXPECT_EQ(validate_settings(s, error), c.ok) << c.label;
        // The error text is empty exactly when the settings are accepted, so a refusal without a
        // reason fails here.
        EXPECT_EQ(error.empty(), c.ok) << c.label;
    }
    // The text form maps to OpenSSL's protocol constants, checked at the oldest and newest version
    // these tests use.
    EXPECT_EQ(tls_version_from_text("1.0"), TLS1_VERSION);
    EXPECT_EQ(tls_version_from_text("1.3"), TLS1_3_VERSION);
}

}  // namespace
