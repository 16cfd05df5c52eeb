#pragma once

#include <cstdint>
#include <string>

class IniFile;

// The server's settings: command line, then "sync_server.ini", then defaults.
// Filled by main before the server starts and only read afterwards.

constexpr char kServerVersion[] = "1.0.0";
constexpr int kDefaultPort = 57201;
constexpr char kDefaultCertificatePassword[] = "tulipvan";
constexpr int kDefaultCertificateKeySize = 2048;
// Password hash user "admin" gets on a new database and on
// "--reset-admin-password", unless [Security] DefaultAdminHash names another.
constexpr char kDefaultAdminHash[] =
    "5e1d7c2a9f406b38e2d1c7a0f9b4365812ad7ec0f3b95d264a8c71e0b3d9f526";
constexpr char kDefaultMinTlsVersion[] = "1.0";
constexpr int64_t kDefaultMaxRequestBytes = 1073741824;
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
    std::string default_admin_hash = kDefaultAdminHash;
    std::string min_tls_version = kDefaultMinTlsVersion;
    int64_t max_request_bytes = kDefaultMaxRequestBytes;
};

// Walks the arguments after the program name. False after "--version" (the
// program ends at once); true otherwise, also when an option's value is
// missing (reported, and parsing stops or skips as the option demands).
bool parse_command_line(int argc, const char* const* argv, ServerSettings& settings);

// data directory + "sync_server.ini".
const std::string& get_config_path();

// Takes from |ini| every setting the command line did not give; a missing
// key takes its default.
void apply_config_file(const IniFile& ini, ServerSettings& settings);

// Loads the configuration file when one exists at settings.config_path
// (get_config_path() when empty) and applies it. False, with |error| set,
// when a file exists there but cannot be read.
bool load_config(ServerSettings& settings, std::string& error);

// Checks the values the server cannot run with: a port outside 0..65535, an
// unknown MinTlsVersion, a MaxRequestBytes below 1, a DefaultAdminHash that is
// not 64 lower-case hexadecimal characters. False with |error| set.
bool validate_settings(const ServerSettings& settings, std::string& error);

// The OpenSSL version constant of a MinTlsVersion text ("1.0", "1.2",
// "1.3"); -1 for any other text.
int tls_version_from_text(const std::string& text);

// Sets the console, file and memory log targets from the settings.
void apply_log_settings(const ServerSettings& settings);

// Decimal integer from the text's leading digits (optional sign first), as
// the command line and the file read numbers; 0 without digits. Saturates.
int64_t parse_leading_integer(const char* text);
