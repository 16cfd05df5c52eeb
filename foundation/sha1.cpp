/*
 * Computes SHA-1 digests piece by piece through OpenSSL's EVP interface. Reset starts a message,
 * Update and HashFile feed it, and Final moves the result into digest_, from which ReportHash and
 * GetHash read. An error in between only clears ok_, so callers learn of it from Final.
 */
#include "foundation/sha1.h"

#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "foundation/file64.h"
#include "foundation/hex.h"

namespace {

struct MdFree {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};

// Fetched once: an explicit fetch spares every Reset the implicit lookup.
const EVP_MD* sha1_md() {
    // A function-local static is initialised once even when several threads arrive together. If
    // the fetch yields nothing, the built-in EVP_sha1 stands in.
    static const std::unique_ptr<EVP_MD, MdFree> kMd(EVP_MD_fetch(nullptr, "SHA1", nullptr));
    return kMd ? kMd.get() : EVP_sha1();
}

constexpr size_t kFileChunk = 8000;

}  // namespace

void Sha1Context::CtxFree::operator()(EVP_MD_CTX* ctx) const {
    EVP_MD_CTX_free(ctx);
}

Sha1Context::Sha1Context() : ctx_(EVP_MD_CTX_new()) {
    Reset();
}

Sha1Context::~Sha1Context() {
    // A plain memset on a dying object could be optimised away; OPENSSL_cleanse is not.
    OPENSSL_cleanse(digest_, sizeof(digest_));
}

void Sha1Context::Reset() {
    ok_ = ctx_ && EVP_DigestInit_ex2(ctx_.get(), sha1_md(), nullptr) == 1;
    spent_ = false;
}

void Sha1Context::Update(const unsigned char* data, size_t length) {
    if (length == 0 || spent_ || !ok_) {
        return;
    }
    ok_ = EVP_DigestUpdate(ctx_.get(), data, length) == 1;
}

bool Sha1Context::Final() {
    // A repeated Final gives the first answer again and leaves digest_ alone.
    if (spent_) {
        return ok_;
    }
    unsigned int len = 0;
    ok_ = ok_ && EVP_DigestFinal_ex(ctx_.get(), digest_, &len) == 1 && len == kSha1DigestSize;
    if (!ok_) {
        std::memset(digest_, 0, sizeof(digest_));
    }
    spent_ = true;
    return ok_;
}

void Sha1Context::ReportHash(char* text, int type) const {
    if (!text) {
        return;
    }
    if (type != 0 && type != 1) {
        text[0] = '\0';
        return;
    }
    // Appending starts at the existing terminator. Bytes 0x0a and 0xff come out as "0a ff" for
    // type 0 and "10 255" for type 1.
    char* end = text + std::strlen(text);
    for (int i = 0; i < kSha1DigestSize; ++i) {
        if (i > 0) {
            *end++ = ' ';
        }
        if (type == 0) {
            *end++ = hex_digit(digest_[i] >> 4);
            *end++ = hex_digit(digest_[i] & 0x0f);
        } else {
            // Four bytes hold the longest value, "255", and its terminator, which the next blank
            // overwrites.
            end += std::snprintf(end, 4, "%u", static_cast<unsigned>(digest_[i]));
        }
    }
    *end = '\0';
}

void Sha1Context::GetHash(unsigned char* out) const {
    std::memcpy(out, digest_, sizeof(digest_));
}

bool Sha1Context::HashFile(const char* path) {
    if (!path) {
        return false;
    }
    File64 file;
    if (!file.Open(path, kFileRead | kFileShareRead | kFileOpenExisting)) {
        return false;
    }
    unsigned char buffer[kFileChunk];
    for (;;) {
        int got = file.Read(buffer, static_cast<int>(kFileChunk));
        if (got < 0) {
            // Chunks read before the error are already part of the message, so it needs a Reset
            // before the context hashes something else.
            return false;
        }
        if (got == 0) {
            return true;
        }
        Update(buffer, static_cast<size_t>(got));
    }
}

void Sha1Context::Clear() {
    OPENSSL_cleanse(digest_, sizeof(digest_));
    // With spent_ set, Final returns this false instead of finishing the old message.
    ok_ = false;
    spent_ = true;
}
