/*
 * Checks two things about the server's settings file: that the list of known keys matches what the
 * server really reads, and the exact wording of the warnings for names it does not know. Each text
 * goes through a real file, because warnings_of writes it to a temporary directory and loads it as
 * an IniFile. The key tests send the same text down a second path, apply_config_file into a
 * ServerSettings, and compare the result field by field through file_settings.
 */
#include "server/config_warnings.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "foundation/ini_file.h"
#include "server/server_config.h"
#include "tests/server/server_test_util.h"

namespace {

using qbtest::TempDir;
using qbtest::write_file;

std::vector<std::string> warnings_of(const std::string& text) {
    TempDir dir;
    const std::string path = dir.File("sync_server.ini");
    write_file(path, text);
    IniFile ini;
    EXPECT_TRUE(ini.Load(path.c_str()));
    // The name passed here is the one the messages show, so the expected texts below spell it the
    // same way and do not depend on the temporary path.
    return config_warnings(ini, "sync_server.ini");
}

// The settings a file can give, for comparing two ServerSettings whole.
auto file_settings(const ServerSettings& s) {
    // Both key tests see only the fields listed here. A new setting has to be added, or a key that
    // fails to set it goes unnoticed.
    return std::make_tuple(s.port, s.max_request_bytes, s.max_inflate_ratio,
                           s.max_open_document_bytes, s.certificate_path, s.certificate_password,
                           s.certificate_key_size, s.default_admin_hash, s.min_tls_version,
                           s.log_file_path, s.log_file_level, s.log_screen_level);
}

// Every key the server reads is known, and every known key is read: a file
// that sets each one changes each setting and draws no warning.
TEST(ConfigWarnings, KnownKeysAreExactlyTheKeysTheServerReads) {
    std::string text;
    std::string section;
    for (const ConfigKey& k : known_config_keys()) {
        // A header is written only where the section differs from the previous key's, so keys that
        // stand together in the list share one header.
        if (section != k.section) {
            section = k.section;
            text += "[" + section + "]\n";
        }
        // A value no setting has by default; hashes must look like one.
        text += std::string(k.key) + "=" +
                (std::string(k.key) == "DefaultAdminHash" ? std::string(64, '7') : "7") + "\n";
    }
    EXPECT_TRUE(warnings_of(text).empty());

    TempDir dir;
    write_file(dir.File("all.ini"), text);
    IniFile ini;
    ASSERT_TRUE(ini.Load(dir.File("all.ini").c_str()));
    ServerSettings read;
    apply_config_file(ini, read);
    // Starts from the defaults and sets every field that file_settings compares to 7. A known key
    // that is not read, or a read key that is not known, leaves its field at the default in the
    // other object, and the tuples differ.
    ServerSettings expected;
    expected.port = expected.certificate_key_size = 7;
    expected.log_file_level = expected.log_screen_level = 7;
    expected.max_request_bytes = expected.max_inflate_ratio = 7;
    expected.max_open_document_bytes = 7;
    expected.certificate_path = expected.certificate_password = "7";
    expected.min_tls_version = expected.log_file_path = "7";
    expected.default_admin_hash = std::string(64, '7');
    EXPECT_EQ(file_settings(read), file_settings(expected));
    // A new key whose field is absent from file_settings would pass the comparison above; this
    // count fails instead and leads the maintainer here.
    EXPECT_EQ(known_config_keys().size(), 12u);
}

// The README's settings sample, pasted into the file as it stands, is read
// whole: every known key, no warning, each setting at its default.
TEST(ConfigWarnings, ReadmeSettingsSampleIsAFileTheServerReads) {
    const std::string readme = qbtest::read_file(std::string(QB_SOURCE_DIR) + "/README.md");
    size_t at = readme.find("Every key with its default:\n\n");
    ASSERT_NE(at, std::string::npos);
    // The first blank line after the heading ends it; two characters on is the first line of the
    // sample.
    at = readme.find("\n\n", at) + 2;
    std::string sample;
    // The indented block: lines of four blanks and text, or empty lines.
    for (size_t end; at < readme.size(); at = end + 1) {
        end = readme.find('\n', at);
        const std::string line = readme.substr(at, end - at);
        // Only the four blanks of the indent are cut. A deeper indent would stay in the key's
        // name, and the key would then be unknown.
        if (line.rfind("    ", 0) == 0) {
            sample += line.substr(4) + "\n";
        } else if (line.empty()) {
            sample += "\n";
        } else {
            break;
        }
    }
    EXPECT_TRUE(warnings_of(sample).empty()) << sample;

    TempDir dir;
    write_file(dir.File("sample.ini"), sample);
    IniFile ini;
    ASSERT_TRUE(ini.Load(dir.File("sample.ini").c_str()));
    // A key left out of the sample draws no warning and keeps its default, so only this count can
    // show that it is missing.
    size_t keys = 0;
    for (const IniSection& section : ini.GetSections()) {
        keys += section.entries.size();
    }
    EXPECT_EQ(keys, known_config_keys().size()) << sample;
    ServerSettings from_sample, from_nothing;
    apply_config_file(ini, from_sample);
    apply_config_file(IniFile(), from_nothing);
    EXPECT_EQ(file_settings(from_sample), file_settings(from_nothing));
}

TEST(ConfigWarnings, NamesEveryUnknownKeyAndSectionWithTheKeyMeant) {
    const struct {
        const char* label;
        const char* text;
        std::vector<std::string> expected;  // each warning holds its text
    } cases[] = {
        {"blanks around \"=\"",
         "[Service]\nPort = 6000\n",
         {"Warning: unknown key \"Port \" in section [Service] of sync_server.ini is ignored. "
          "Did you mean \"Port\" in [Service]? Blanks count: the name is all the text before "
          "\"=\"."}},
        {"letter case",
         "[Logging]\nlogscreenlevel=2\n",
         {"Warning: unknown key \"logscreenlevel\" in section [Logging] of sync_server.ini is "
          "ignored. Did you mean \"LogScreenLevel\" in [Logging]? Names are case-sensitive."}},
        {"known key in another section",
         "[Logging]\nPort=6000\n",
         {"Warning: unknown key \"Port\" in section [Logging] of sync_server.ini is ignored. "
          "Did you mean \"Port\" in [Service]?"}},
        {"unknown section and its keys",
         "[ Service ]\nPort=1\n[Securty]\nFoo=2\n",
         {"Warning: unknown section [ Service ] in sync_server.ini; its keys are ignored. Did "
          "you mean [Service]? Blanks count: the name is all the text between \"[\" and \"]\".",
          "Warning: unknown key \"Port\" in section [ Service ] of sync_server.ini is ignored. "
          "Did you mean \"Port\" in [Service]?",
          "Warning: unknown section [Securty] in sync_server.ini; its keys are ignored.",
          "Warning: unknown key \"Foo\" in section [Securty] of sync_server.ini is ignored."}},
        // The settings sample of an earlier README, pasted: a section line
        // ignores what follows its "]", and the indented line is one key.
        {"settings written on one line",
         "[Service]  Port=57201  MaxRequestBytes=1073741824\n"
         "[Security] CertificatePath=<pem>  CertificateKeySize=2048\n"
         "           DefaultAdminHash=<64 hex>  MinTlsVersion=1.0\n",
         {"Warning: unknown key \"           DefaultAdminHash\" in section [Security] of "
          "sync_server.ini is ignored. Did you mean \"DefaultAdminHash\" in [Security]? Blanks "
          "count: the name is all the text before \"=\"."}},
        {"known keys only", "[Service]\nPort=1\n[Logging]\nLogFileLevel=0\n", {}},
    };
    // Whole vectors are compared, so an extra warning, a missing one or another order fails the
    // case.
    for (const auto& c : cases) {
        EXPECT_EQ(warnings_of(c.text), c.expected) << c.label;
    }
}

}  // namespace
