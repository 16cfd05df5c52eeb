#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "document/load_limits.h"

class IniFile;

// The server's settings: command line, then "sync_server.ini", then defaults.
// Filled by main before the server starts and only read afterwards.

constexpr char kServerVersion[] = "1.0.0";
constexpr int kDefaultPort = 57201;
constexpr char kDefaultCertificatePassword[] = "tulipvan";
constexpr int kDefaultCertificateKeySize = 2048;
constexpr char kDefaultMinTlsVersion[] = "1.0";
constexpr int64_t kDefaultMaxRequestBytes = 1073741824;
// Largest [Service] MaxRequestBytes the server starts with (16 GiB): bodies
// are counted in 64 bits, and no document the server keeps comes near it.
constexpr int64_t kMaxRequestBytesLimit = int64_t{16} << 30;
// [Service] MaxInflateRatio: a stored compressed document may inflate to at
// most this multiple of its file's size (and never past MaxRequestBytes).
constexpr int64_t kDefaultMaxInflateRatio = DocumentLoadLimits::kDefaultMaxInflateRatio;
constexpr int64_t kMaxInflateRatioLimit = 65536;
// [Service] MaxOpenDocumentBytes: the estimated memory open documents and
// the loads in progress may hold together; 0 stands for a quarter of the
// machine's physical memory.
constexpr int64_t kDefaultMaxOpenDocumentBytes = 0;
constexpr int kDefaultLogFileLevel = 5;
constexpr int kDefaultLogScreenLevel = 4;
constexpr int kDefaultLogActionLevel = 5;

struct ServerSettings {
    // -1 marks the three values below as not given on the command line; a
    // negative command-line value counts as not given.
    int port = -1;
    int log_file_level = -1;
    int log_screen_level = -1;
    std::string log_file_path;
    int log_action_level = kDefaultLogActionLevel;
    bool reset_admin_password = false;
    std::string config_path;  // "--config"; "" until main picks the default

    // From the file only.
    std::string certificate_path;  // "" stands for data directory + "server.pem"
    std::string certificate_password = kDefaultCertificatePassword;
    int certificate_key_size = kDefaultCertificateKeySize;
    // Password hash "admin" gets on the first start and on
    // "--reset-admin-password"; "" (not set) gives a new random password.
    std::string default_admin_hash;
    std::string min_tls_version = kDefaultMinTlsVersion;
    int64_t max_request_bytes = kDefaultMaxRequestBytes;
    int64_t max_inflate_ratio = kDefaultMaxInflateRatio;
    int64_t max_open_document_bytes = kDefaultMaxOpenDocumentBytes;
};

// The program's usage text, as "-help" prints it.
const char* server_usage_text();

// Walks the arguments after the program name. False after "--version" or
// "--help" / "-h" (printed; the program ends at once); true otherwise, also
// when an option's value is missing (reported, and parsing stops or skips as
// the option demands).
bool parse_command_line(int argc, const char* const* argv, ServerSettings& settings);

// data directory + "sync_server.ini".
const std::string& get_config_path();

// One key of "sync_server.ini" the server reads.
struct ConfigKey {
    const char* section;
    const char* key;
};
// Every section and key the server reads, in the file's order.
const std::vector<ConfigKey>& known_config_keys();

// Takes from |ini| every setting the command line did not give; a missing
// key takes its default.
void apply_config_file(const IniFile& ini, ServerSettings& settings);

// Loads the configuration file when one exists at settings.config_path
// (get_config_path() when empty) and applies it; |ini| keeps what was read
// (empty without a file). False, with |error| set, when a file exists there
// but cannot be read.
bool load_config(ServerSettings& settings, IniFile& ini, std::string& error);

// Checks the values the server cannot run with: a port outside 0..65535, an
// unknown MinTlsVersion, a MaxRequestBytes below 1 or above
// kMaxRequestBytesLimit, a MaxInflateRatio below 1 or above
// kMaxInflateRatioLimit, a DefaultAdminHash that is set but not 64 lower-case
// hexadecimal characters. False with |error| set.
bool validate_settings(const ServerSettings& settings, std::string& error);

// The OpenSSL version constant of a MinTlsVersion text ("1.0", "1.2",
// "1.3"); -1 for any other text.
int tls_version_from_text(const std::string& text);

// Sets the console, file and memory log targets from the settings.
void apply_log_settings(const ServerSettings& settings);

// Decimal integer from the text's leading digits (optional sign first), as
// the command line and the file read numbers; 0 without digits. Saturates.
int64_t parse_leading_integer(const char* text);
