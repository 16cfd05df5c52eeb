#pragma once

// The digests of the login protocol, as lower-case hexadecimal text of
// SHA-256: the password hash covers the user name, ":" and the password; the
// login digest covers the user name, ":", the password hash, ":" and the
// nonce. The server keeps only password hashes, and a login sends only the
// digest, so neither the password nor its hash travels.

#include <string>

std::string make_password_hash(const std::string& user, const std::string& password);
std::string make_login_auth(const std::string& user, const std::string& password,
                            const std::string& nonce);
// make_login_auth for a caller that keeps the hash instead of the password.
std::string make_login_auth_from_hash(const std::string& user, const std::string& password_hash,
                                      const std::string& nonce);

// 32 bytes of the TLS library's random generator as 64 hexadecimal
// characters; false when the generator fails.
bool make_login_nonce(std::string& nonce);

// Overwrites the text's bytes before emptying it, so a secret does not stay
// behind in freed memory.
void wipe_text(std::string& text);
