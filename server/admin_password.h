#pragma once

#include <cstddef>
#include <string>

class ServerStorage;

// The password of the user "admin". There is no built-in password: on the
// first start (no users yet) and on "--reset-admin-password" the user gets
// the configured [Security] DefaultAdminHash, or, when that is not set, a new
// random password whose hash is stored and whose text is written to the data
// directory's "initial_admin_password" (mode 0600) and shown once in the log.

constexpr char kInitialAdminPasswordFile[] = "initial_admin_password";
constexpr size_t kAdminPasswordLength = 20;

// kAdminPasswordLength characters drawn uniformly from the 62 ASCII letters
// and digits with OpenSSL's generator (about 119 bits). False when the
// generator fails.
bool make_random_password(std::string& out);

// Gives "admin" its password at start-up: creates "admin" when the database
// has no users, and with |reset| gives user 1 a new password (not again when
// "admin" was created in this call). |configured_hash| is the hash to use, ""
// for a new random password; the password file is replaced before the hash
// is stored, so the stored hash always matches a password the admin can
// read. False after logging when a step fails; the server must not start
// then.
bool prepare_admin_password(ServerStorage& storage, const std::string& configured_hash, bool reset,
                            const std::string& data_dir);
