/*
 * Builds one ServerSettings from the command line, the ini file and the defaults, then checks it
 * and sets the log targets from it. The order matters: parse_command_line comes first and leaves
 * -1 where an option was not given, and load_config then fills those gaps through
 * apply_config_file, which would otherwise find nothing to respect. validate_settings looks at the
 * merged result, and run_server calls it before any other step. Numbers from both sources go
 * through parse_leading_integer, so they follow the same rules. Errors in the file or the values
 * are handed back as text for the caller to report.
 */
#include "server/server_config.h"

#include <openssl/ssl.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/debug_log.h"
#include "foundation/ini_file.h"
#include "foundation/leading_integer.h"
#include "foundation/paths.h"

namespace {

// Given to debug_log as the format itself, so a percent sign added here would be read as a
// conversion.
constexpr char kMissingValue[] = "Command line error: no file path parameter found!\n";

// Clamps where a plain cast would wrap: 4294967297 would become port 1, but here it becomes
// 2147483647, which validate_settings refuses.
int to_int(int64_t value) {
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

// A negative command-line value counts as not given.
int given_or_unset(const char* text) {
    // "-5" becomes -1 and leaves the choice to the file. Text without digits gives 0, which counts
    // as given, just as an explicit 0 does.
    int value = to_int(parse_leading_integer(text));
    return value < 0 ? -1 : value;
}

// The default travels into GetValue with the out parameter, so the result needs no check here,
// unlike in ini_integer, whose default is a number.
std::string ini_text(const IniFile& ini, const char* section, const char* key, const char* def) {
    std::string value;
    ini.GetValue(section, key, value, def);
    return value;
}

// Integers of the file read like the command line's, in 64 bits.
int64_t ini_integer(const IniFile& ini, const char* section, const char* key, int64_t def) {
    std::string value;
    // Only a key that is not found gives the default. One that is found but has no digits gives 0,
    // so "MaxRequestBytes=abc" ends up refused by validate_settings instead of quietly becoming 1
    // GiB.
    if (!ini.GetValue(section, key, value, "")) {
        return def;
    }
    return parse_leading_integer(value.c_str());
}

// Upper-case digits fail too. An empty text passes only for length 0, so a caller for whom empty
// means "not set" has to test that first.
bool is_lower_hex_text(const std::string& text, size_t length) {
    if (text.size() != length) {
        return false;
    }
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

}  // namespace

int64_t parse_leading_integer(const char* text) {
    // Null is answered here, so read_leading_integer is always given a text.
    if (text == nullptr) {
        return 0;
    }
    return read_leading_integer(text);  // saturates at the range ends
}

// The adjacent literals join into one string. It lists service verbs such as -install, which
// parse_command_line itself passes over.
const char* server_usage_text() {
    return "Usage: QbSyncServer [-install | -remove | -uninstall | -stop | -start | -help]\n"
           "                    [--port N] [--config PATH] [--log_screen N]\n"
           "                    [--log_file N PATH] [--log_action N]\n"
           "                    [--reset-admin-password] [--version]\n"
           "  -install    install the systemd unit quillboxpro-sync.service\n"
           "  -remove     stop and remove the unit (also -uninstall)\n"
           "  -stop       stop the unit\n";
}

// Each option that takes values moves i past them, so a value is not looked at again as an option.
// A repeated option overwrites the earlier one: "--port 80 --port 81" leaves 81.
bool parse_command_line(int argc, const char* const* argv, ServerSettings& settings) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // For "QbSyncServer --port 80", argc is 3 and at i = 1 this gives 1, enough for a port. It
        // is never negative, as i stays below argc.
        const int left = argc - i - 1;  // values after this argument
        if (std::strcmp(arg, "--reset-admin-password") == 0) {
            settings.reset_admin_password = true;
        } else if (std::strcmp(arg, "--version") == 0) {
            std::printf("QbSyncServer v%s\n", kServerVersion);
            std::fflush(stdout);
            return false;
        } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            // What a user types first: the usage, not a server started on
            // the default port with an option it skipped.
            std::fputs(server_usage_text(), stdout);
            std::fflush(stdout);
            return false;
        } else if (std::strcmp(arg, "--port") == 0) {
            // Without a value this is the last argument, so the loop ends here and the port keeps
            // what it had: -1 unless an earlier --port set it.
            if (left < 1) {
                std::printf("Port number value missing\n");
                std::fflush(stdout);
                continue;
            }
            settings.port = given_or_unset(argv[++i]);
        } else if (std::strcmp(arg, "--log_screen") == 0) {
            if (left < 1) {
                debug_log(3, kMissingValue);
                // Still true: the program goes on with the options read so far.
                return true;
            }
            settings.log_screen_level = given_or_unset(argv[++i]);
        } else if (std::strcmp(arg, "--log_file") == 0) {
            // Both values or neither: "--log_file 5" at the end of the line leaves level and path
            // untouched.
            if (left < 2) {
                debug_log(3, kMissingValue);
                return true;
            }
            // Level first, then path, in separate statements so that the two increments happen in
            // that order. A negative level becomes -1, and apply_config_file then replaces the
            // path as well.
            settings.log_file_level = given_or_unset(argv[++i]);
            settings.log_file_path = argv[++i];
        } else if (std::strcmp(arg, "--log_action") == 0) {
            if (left < 1) {
                debug_log(3, kMissingValue);
                return true;
            }
            // Not passed through given_or_unset, because no file key could fill the gap;
            // apply_log_settings turns a negative level into the default.
            settings.log_action_level = to_int(parse_leading_integer(argv[++i]));
        } else if (std::strcmp(arg, "--config") == 0) {
            if (left < 1) {
                debug_log(3, kMissingValue);
                return true;
            }
            // Only remembered; load_config opens it later, so its place among the options makes no
            // difference.
            settings.config_path = argv[++i];
        }
        // Anything else (a service verb, say) is not an option: skipped.
    }
    return true;
}

const std::string& get_config_path() {
    // Built at the first call and kept, so the returned reference stays valid. The name is
    // appended directly, which needs get_data_dir to end in a separator.
    static const std::string kPath = std::string(get_data_dir()) + "sync_server.ini";
    return kPath;
}

// Has to match the keys apply_config_file reads; nothing links the two, so a new key goes into
// both.
const std::vector<ConfigKey>& known_config_keys() {
    static const std::vector<ConfigKey> kKnownKeys = {
        {"Service", "Port"},
        {"Service", "MaxRequestBytes"},
        {"Service", "MaxInflateRatio"},
        {"Service", "MaxOpenDocumentBytes"},
        {"Security", "CertificatePath"},
        {"Security", "CertificatePassword"},
        {"Security", "CertificateKeySize"},
        {"Security", "DefaultAdminHash"},
        {"Security", "MinTlsVersion"},
        {"Logging", "LogFilePath"},
        {"Logging", "LogFileLevel"},
        {"Logging", "LogScreenLevel"},
    };
    return kKnownKeys;
}

// Port and the two log levels are taken from the file only while negative; the other file settings
// are overwritten each time, with the default if the key is missing.
void apply_config_file(const IniFile& ini, ServerSettings& settings) {
    if (settings.port < 0) {
        settings.port = to_int(ini_integer(ini, "Service", "Port", kDefaultPort));
    }
    // Kept in 64 bits without to_int: the allowed 17179869184 would otherwise be cut to
    // 2147483647.
    settings.max_request_bytes =
        ini_integer(ini, "Service", "MaxRequestBytes", kDefaultMaxRequestBytes);
    settings.max_inflate_ratio =
        ini_integer(ini, "Service", "MaxInflateRatio", kDefaultMaxInflateRatio);
    settings.max_open_document_bytes =
        ini_integer(ini, "Service", "MaxOpenDocumentBytes", kDefaultMaxOpenDocumentBytes);

    settings.certificate_path = ini_text(ini, "Security", "CertificatePath", "");
    settings.certificate_password =
        ini_text(ini, "Security", "CertificatePassword", kDefaultCertificatePassword);
    // validate_settings does not check this size; prepare_certificate raises one that is too small
    // when it generates a key.
    settings.certificate_key_size =
        to_int(ini_integer(ini, "Security", "CertificateKeySize", kDefaultCertificateKeySize));
    settings.default_admin_hash = ini_text(ini, "Security", "DefaultAdminHash", "");
    settings.min_tls_version = ini_text(ini, "Security", "MinTlsVersion", kDefaultMinTlsVersion);

    // Path and level move as a pair, so a path from --log_file is never combined with the file's
    // level, nor the reverse.
    if (settings.log_file_level < 0) {
        settings.log_file_path = ini_text(ini, "Logging", "LogFilePath", "");
        settings.log_file_level =
            to_int(ini_integer(ini, "Logging", "LogFileLevel", kDefaultLogFileLevel));
    }
    if (settings.log_screen_level < 0) {
        settings.log_screen_level =
            to_int(ini_integer(ini, "Logging", "LogScreenLevel", kDefaultLogScreenLevel));
    }
}

bool load_config(ServerSettings& settings, IniFile& ini, std::string& error) {
    if (settings.config_path.empty()) {
        // Written back, so that the settings name the path really used, also in the error below.
        settings.config_path = get_config_path();
    }
    // Emptied before the test for a file: without one, every lookup must miss and give its
    // default, not a value from an earlier load.
    ini.Clear();
    struct stat st;
    if (::stat(settings.config_path.c_str(), &st) == 0) {
        // A file that is there but unreadable must not silently give way to
        // the defaults (a MinTlsVersion of "1.3", say, would be lost).
        if (S_ISDIR(st.st_mode) || !ini.Load(settings.config_path.c_str())) {
            // Returns before apply_config_file, so port and log levels not given on the command
            // line are still -1.
            error = "Cannot read the configuration file " + settings.config_path;
            return false;
        }
    }
    apply_config_file(ini, settings);
    return true;
}

// The match is exact: "1.1" and "TLS1.2" both give -1. OpenSSL's version constants are positive,
// so -1 cannot be mistaken for one.
int tls_version_from_text(const std::string& text) {
    if (text == "1.0") {
        return TLS1_VERSION;
    }
    if (text == "1.2") {
        return TLS1_2_VERSION;
    }
    if (text == "1.3") {
        return TLS1_3_VERSION;
    }
    return -1;
}

// Stops at the first bad value, so |error| describes one problem at a time; it is left alone when
// all pass.
bool validate_settings(const ServerSettings& settings, std::string& error) {
    // Port 0 passes. The unset mark -1 does not, so settings that skipped apply_config_file and
    // had no --port fail here.
    if (settings.port < 0 || settings.port > 65535) {
        error = "Invalid port number " + std::to_string(settings.port) + " (0 to 65535)";
        return false;
    }
    if (tls_version_from_text(settings.min_tls_version) < 0) {
        error = "Invalid [Security] MinTlsVersion \"" + settings.min_tls_version +
                "\" (use 1.0, 1.2 or 1.3)";
        return false;
    }
    if (settings.max_request_bytes < 1 || settings.max_request_bytes > kMaxRequestBytesLimit) {
        error = "Invalid [Service] MaxRequestBytes " + std::to_string(settings.max_request_bytes) +
                " (1 to " + std::to_string(kMaxRequestBytesLimit) + ", that is 16 GiB)";
        return false;
    }
    if (settings.max_inflate_ratio < 1 || settings.max_inflate_ratio > kMaxInflateRatioLimit) {
        error = "Invalid [Service] MaxInflateRatio " + std::to_string(settings.max_inflate_ratio) +
                " (1 to " + std::to_string(kMaxInflateRatioLimit) + ")";
        return false;
    }
    // 0 is a valid choice with its own meaning, so only negative numbers are refused.
    if (settings.max_open_document_bytes < 0) {
        error = "Invalid [Service] MaxOpenDocumentBytes " +
                std::to_string(settings.max_open_document_bytes) +
                " (0 for a quarter of the machine's memory, or a number of bytes)";
        return false;
    }
    // Empty means no hash was configured and skips the check, which would otherwise fail on the
    // length.
    if (!settings.default_admin_hash.empty() &&
        !is_lower_hex_text(settings.default_admin_hash, 64)) {
        error =
            "Invalid [Security] DefaultAdminHash (must be 64 lower-case hexadecimal "
            "characters)";
        return false;
    }
    return true;
}

void apply_log_settings(const ServerSettings& settings) {
    // Three cases: above 0 sets the console target, 0 removes it, and a negative level leaves it
    // as it is.
    if (settings.log_screen_level > 0) {
        debug_log_add_target(kLogTargetConsole, settings.log_screen_level);
    } else if (settings.log_screen_level == 0) {
        debug_log_remove_target(kLogTargetConsole);
    }
    // The level alone is not enough: with the default level 5 and no path, no file target is
    // added.
    if (settings.log_file_level > 0 && !settings.log_file_path.empty()) {
        debug_log_add_target(kLogTargetFile, settings.log_file_level,
                             settings.log_file_path.c_str());
    }
    // A negative level, as from "--log_action -1", becomes the default 5, while 0 stays 0 and adds
    // no memory target.
    int memory_level =
        settings.log_action_level < 0 ? kDefaultLogActionLevel : settings.log_action_level;
    if (memory_level > 0) {
        debug_log_add_target(kLogTargetMemory, memory_level);
    }
}
