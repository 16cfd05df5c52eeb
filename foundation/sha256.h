#pragma once

// Incremental SHA-256 (FIPS 180-4) over the TLS library's digest. Carries the
// login protocol: password hashes and login digests are the lower-case
// hexadecimal forms of SHA-256 digests.

#include <cstddef>
#include <memory>

#include <openssl/types.h>

#include "foundation/hex.h"  // hex_digit, the digit of the digests' texts

inline constexpr int kSha256DigestSize = 32;

class Sha256Context {
  public:
    Sha256Context();
    ~Sha256Context();
    Sha256Context(const Sha256Context&) = delete;
    Sha256Context& operator=(const Sha256Context&) = delete;

    // Drops a message in progress and starts a new one.
    void Reset();
    // Length 0 does nothing.
    void Update(const char* data, size_t length);
    void Update(const unsigned char* data, size_t length) {
        Update(reinterpret_cast<const char*>(data), length);
    }
    // Writes the 32-byte digest, then resets: the context is ready for the
    // next message. False only when the digest could not be made (out is
    // then all zero).
    bool Final(unsigned char out[kSha256DigestSize]);

  private:
    struct CtxFree {
        void operator()(EVP_MD_CTX* ctx) const;
    };
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx_;  // null only when allocation failed
    bool ok_ = false;                           // ctx_ holds a started digest
};
