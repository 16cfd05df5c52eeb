/*
 * Computes SHA-256 digests piece by piece through OpenSSL's EVP interface. The constructor and
 * Final both call Reset, so one context can hash message after message. A failed step clears ok_,
 * which makes Update do nothing until Final reports it.
 */
#include "foundation/sha256.h"

#include <cstring>

#include <openssl/evp.h>

namespace {

struct MdFree {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};

// Fetched once: an explicit fetch spares every Reset the implicit lookup.
const EVP_MD* sha256_md() {
    static const std::unique_ptr<EVP_MD, MdFree> kMd(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    return kMd ? kMd.get() : EVP_sha256();
}

}  // namespace

void Sha256Context::CtxFree::operator()(EVP_MD_CTX* ctx) const {
    EVP_MD_CTX_free(ctx);
}

Sha256Context::Sha256Context() : ctx_(EVP_MD_CTX_new()) {
    Reset();
}

Sha256Context::~Sha256Context() = default;

void Sha256Context::Reset() {
    ok_ = ctx_ && EVP_DigestInit_ex2(ctx_.get(), sha256_md(), nullptr) == 1;
}

void Sha256Context::Update(const char* data, size_t length) {
    if (length == 0 || !ok_) {
        return;
    }
    ok_ = EVP_DigestUpdate(ctx_.get(), data, length) == 1;
}

bool Sha256Context::Final(unsigned char out[kSha256DigestSize]) {
    unsigned int len = 0;
    // With ok_ false OpenSSL is not called at all, and out is zeroed below.
    bool done = ok_ && EVP_DigestFinal_ex(ctx_.get(), out, &len) == 1 && len == kSha256DigestSize;
    if (!done) {
        std::memset(out, 0, kSha256DigestSize);
    }
    // Also clears an earlier failure if the restart works, hence the result is kept in done.
    Reset();
    return done;
}
