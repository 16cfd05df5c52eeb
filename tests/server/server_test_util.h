#pragma once

// Helpers shared by the server tests, on top of the folders, files and shell
// commands every test executable shares.

#include <string>

#include "tests/support/test_support.h"

namespace qbtest {

// Output of the sqlite3 program on |db| for |sql| (single quotes in |sql|
// are fine; the paths of TempDir hold none).
inline std::string sqlite3_cli(const std::string& db, const std::string& sql) {
    std::string quoted;
    for (char c : sql) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return run_command("sqlite3 '" + db + "' '" + quoted + "'");
}

// SHA-256 hex of |text| by the openssl program (|text| holds no single
// quote and no "%").
inline std::string openssl_sha256(const std::string& text) {
    std::string out = run_command("printf '%s' '" + text + "' | openssl dgst -sha256 -r");
    return out.substr(0, 64);
}

}  // namespace qbtest
