/*
 * Settles at start-up which password hash the admin user has. prepare_admin_password lists the
 * users, then creates "admin" when there are none, or replaces the hash when a reset is asked for.
 * Without a configured hash, both paths go through make_password_file, which draws a password,
 * writes it to the data directory and returns its hash for the storage.
 */
#include "server/admin_password.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "foundation/debug_log.h"
#include "foundation/safe_file.h"
#include "server/server_storage.h"
#include "server/session_routes.h"
#include "server/store_files.h"

namespace {

constexpr char kAdminUser[] = "admin";
constexpr int64_t kAdminUserId = 1;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Less the terminating NUL, which must never be drawn: 63 - 1 = 62.
constexpr unsigned kAlphabetSize = sizeof kAlphabet - 1;
// Bytes at or above this are drawn again, so every character is equally
// likely (248 = 4 * 62).
constexpr unsigned kUnbiasedLimit = 256 - 256 % kAlphabetSize;

// A new random password, written to the password file; its hash in |hash|.
bool make_password_file(const std::string& data_dir, std::string& hash) {
    std::string password;
    if (!make_random_password(password)) {
        debug_log(2, "Failed to make a random admin password\n");
        return false;
    }
    const std::string path = data_dir + kInitialAdminPasswordFile;
    const bool written = write_file_safely(path, password + "\n", kPrivateFileMode);
    // The user name is part of the hashed text, "admin:" and then the password, so the hash fits
    // that name alone. It stays empty when the write failed.
    hash = written ? sha256_hex(std::string(kAdminUser) + ":" + password) : "";
    if (!written || hash.empty()) {
        debug_log(2, "Failed to write the admin password to %s\n", path.c_str());
        // Wipes the text before the string gives up its memory, on this path as on the successful
        // one.
        OPENSSL_cleanse(password.data(), password.size());
        return false;
    }
    debug_log(4, "> The user \"admin\" has a new password: %s\n", password.c_str());
    debug_log(4,
              "> It is also in %s (readable by this account only). Log in with QbSyncAdmin, "
              "change the password, then delete that file.\n",
              path.c_str());
    OPENSSL_cleanse(password.data(), password.size());
    return true;
}

// The map is keyed by name, so finding an ID means walking it.
bool has_user_id(const UserMap& users, int64_t id) {
    for (const auto& [name, user] : users) {
        if (user.id == id) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool make_random_password(std::string& out) {
    out.clear();
    unsigned char random[64];
    // One round of 64 bytes nearly always yields the 20 characters; another is drawn when too many
    // bytes were rejected.
    while (out.size() < kAdminPasswordLength) {
        if (RAND_bytes(random, sizeof random) != 1) {
            out.clear();
            return false;
        }
        for (unsigned char byte : random) {
            // Byte 247 gives 247 % 62 = 61, the last character, while 248 to 255 are dropped: they
            // would give "A" to "H" a fifth chance each against four for the rest.
            if (byte < kUnbiasedLimit && out.size() < kAdminPasswordLength) {
                out += kAlphabet[byte % kAlphabetSize];
            }
        }
    }
    OPENSSL_cleanse(random, sizeof random);
    return true;
}

bool prepare_admin_password(ServerStorage& storage, const std::string& configured_hash, bool reset,
                            const std::string& data_dir) {
    UserMap users;
    // A failed listing must stop here: taken for an empty one, it would lead to creating "admin"
    // in a database that may have users.
    if (!storage.ListUsers(users)) {
        return false;
    }
    if (users.empty()) {
        std::string hash = configured_hash;
        if (hash.empty() && !make_password_file(data_dir, hash)) {
            return false;
        }
        if (storage.AddUser(kAdminUser, hash) < 0) {
            return false;
        }
        if (!configured_hash.empty()) {
            debug_log(4, "> Created the user \"admin\" with [Security] DefaultAdminHash\n");
        }
        return true;  // a reset asked for as well has nothing left to do
    }
    if (!reset) {
        return true;
    }
    // Nothing is changed in this case, yet the result is true, so start-up goes on.
    if (!has_user_id(users, kAdminUserId)) {
        debug_log(2, "There is no user with ID 1: no admin password was reset\n");
        return true;
    }
    // A configured hash comes without its password, so no password file is written here.
    if (!configured_hash.empty()) {
        debug_log(4, "Reset admin password to default one\n");
        return storage.ResetAdminPassword(configured_hash);
    }
    debug_log(4, "Reset admin password to a new random one\n");
    std::string hash;
    // The order matters: when the file cannot be written, && skips the storage call and the old
    // password stays in force.
    return make_password_file(data_dir, hash) && storage.ResetAdminPassword(hash);
}
