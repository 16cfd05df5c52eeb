#pragma once

// Incremental SHA-1 (FIPS 180-4) over the TLS library's digest. Gives the
// content hashes of notes and the password check of encrypted documents.
//
// Life cycle: Ready after construction or Reset; Spent after Final (the
// digest is valid). A Spent context ignores Update and Final until Reset.

#include <cstddef>
#include <memory>

#include <openssl/types.h>

inline constexpr int kSha1DigestSize = 20;

class Sha1Context {
  public:
    Sha1Context();
    ~Sha1Context();
    Sha1Context(const Sha1Context&) = delete;
    Sha1Context& operator=(const Sha1Context&) = delete;

    // Starts a new message.
    void Reset();
    void Update(const unsigned char* data, size_t length);
    void Update(const char* data, size_t length) {
        Update(reinterpret_cast<const unsigned char*>(data), length);
    }
    // Finishes the message and stores the digest. False only when the
    // digest could not be made (it is then all zero).
    bool Final();

    // Appends the digest as text to what `text` already holds:
    //   type 0: 20 "%02x" pairs separated by single blanks (59 characters);
    //   type 1: the 20 byte values in decimal separated by blanks;
    //   other:  the text becomes empty.
    // The caller passes a zero-terminated buffer with room for the result:
    // 60 more bytes for type 0, 80 for type 1. A null text does nothing.
    void ReportHash(char* text, int type) const;
    // Copies the 20 digest bytes.
    void GetHash(unsigned char* out) const;
    // Feeds a whole file to Update; does not reset before or finish after.
    // False for a null path, a file that cannot be opened or a failed read.
    bool HashFile(const char* path);
    // Zeroes the digest and leaves the context Spent (Reset to hash again).
    void Clear();

  private:
    struct CtxFree {
        void operator()(EVP_MD_CTX* ctx) const;
    };
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx_;  // null only when allocation failed
    unsigned char digest_[kSha1DigestSize] = {};
    bool ok_ = false;     // Ready: ctx_ holds a started digest; Spent: digest_ is valid
    bool spent_ = false;  // Final or Clear ran since the last Reset
};
