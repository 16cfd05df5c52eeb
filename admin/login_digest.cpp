/*
 * Builds the text digests and nonces of the login exchange over one shared joining hash. The
 * password hash joins two parts; the login digest joins that hash with the user name and a nonce,
 * so a caller holding either the password or its hash arrives at the same result. Intermediate
 * secrets are overwritten before they go out of scope.
 */
#include "admin/login_digest.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "foundation/hex.h"
#include "foundation/sha256.h"

namespace {

// SHA-256 of "a:b" or "a:b:c" as hexadecimal text.
std::string hash_joined(const std::string& a, const std::string& b, const std::string* c) {
    // For user "ann" and password "pw" the hashed bytes are "ann:pw"; a non-null `c` appends
    // another ":" and its text.
    Sha256Context sha;
    sha.Update(a.data(), a.size());
    sha.Update(":", 1);
    sha.Update(b.data(), b.size());
    if (c != nullptr) {
        sha.Update(":", 1);
        sha.Update(c->data(), c->size());
    }
    unsigned char digest[kSha256DigestSize];
    sha.Final(digest);
    std::string text = bytes_to_hex(digest, sizeof digest);
    OPENSSL_cleanse(digest, sizeof digest);
    return text;
}

}  // namespace

std::string make_password_hash(const std::string& user, const std::string& password) {
    return hash_joined(user, password, nullptr);
}

std::string make_login_auth(const std::string& user, const std::string& password,
                            const std::string& nonce) {
    std::string hash = make_password_hash(user, password);
    std::string auth = make_login_auth_from_hash(user, hash, nonce);
    // The hash alone is enough to compute a login digest, so it is wiped like a password.
    wipe_text(hash);
    return auth;
}

std::string make_login_auth_from_hash(const std::string& user, const std::string& password_hash,
                                      const std::string& nonce) {
    return hash_joined(user, password_hash, &nonce);
}

bool make_login_nonce(std::string& nonce) {
    unsigned char bytes[32];
    // On failure `nonce` keeps its previous content.
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        return false;
    }
    nonce = bytes_to_hex(bytes, sizeof bytes);
    return true;
}

void wipe_text(std::string& text) {
    // Must precede clear(), which sets the size to 0.
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}
