// The cipher rounds and the key schedule are OpenSSL's Blowfish (its key
// schedule takes the key bytes cyclically, big-endian per P-array word, and
// ignores bytes beyond 72, as the file format needs). What is ours is the
// byte order of a block in a buffer: the two halves are little-endian.
// OpenSSL marks the low-level Blowfish calls deprecated in favour of EVP;
// EVP's Blowfish lives in the legacy provider, which need not be loaded.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "document/io/blowfish.h"

#include <openssl/blowfish.h>
#include <openssl/crypto.h>

#include <cstring>

#include "foundation/debug_log.h"

namespace {

uint32_t load_le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void store_le32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

}  // namespace

Blowfish::Blowfish() : key_(std::make_unique<BF_KEY>()) {
    std::memset(key_.get(), 0, sizeof(BF_KEY));
}

Blowfish::~Blowfish() {
    OPENSSL_cleanse(key_.get(), sizeof(BF_KEY));
}

void Blowfish::Initialize(const unsigned char* key, int length) {
    if (!key || length < 1) {
        debug_log(2, "Blowfish: an empty key cannot be used\n");
        return;
    }
    BF_set_key(key_.get(), length, key);
    keyed_ = true;
}

void Blowfish::EncryptBlock(uint32_t& left, uint32_t& right) const {
    BF_LONG block[2] = {left, right};
    BF_encrypt(block, key_.get());
    left = block[0];
    right = block[1];
}

void Blowfish::DecryptBlock(uint32_t& left, uint32_t& right) const {
    BF_LONG block[2] = {left, right};
    BF_decrypt(block, key_.get());
    left = block[0];
    right = block[1];
}

namespace {

// The whole blocks of a buffer through one of OpenSSL's block functions. The
// loop stays free of calls but the block function's own: this runs over every
// byte of an encrypted document.
template <void (*kBlockFunction)(BF_LONG*, const BF_KEY*)>
void crypt_whole_blocks(const unsigned char* in, unsigned char* out, int whole, const BF_KEY* key) {
    for (int i = 0; i < whole; i += 8) {
        BF_LONG block[2] = {load_le32(in + i), load_le32(in + i + 4)};
        kBlockFunction(block, key);
        store_le32(out + i, block[0]);
        store_le32(out + i + 4, block[1]);
    }
}

}  // namespace

void Blowfish::Crypt(const unsigned char* in, unsigned char* out, int length, bool encrypt) const {
    const auto crypt = encrypt ? &crypt_whole_blocks<BF_encrypt> : &crypt_whole_blocks<BF_decrypt>;
    const int whole = length / 8 * 8;
    crypt(in, out, whole, key_.get());
    if (whole < length) {
        // The short last block, filled with zero bytes.
        unsigned char block[8] = {};
        std::memcpy(block, in + whole, static_cast<size_t>(length - whole));
        crypt(block, block, 8, key_.get());
        // Encrypting writes the whole block; decrypting nothing beyond length.
        std::memcpy(out + whole, block, static_cast<size_t>(encrypt ? 8 : length - whole));
    }
}

int Blowfish::Encrypt(const unsigned char* in, unsigned char* out, int length) const {
    if (length <= 0) {
        return 0;
    }
    Crypt(in, out, length, true);
    return GetOutputLength(length);
}

void Blowfish::Decrypt(const unsigned char* in, unsigned char* out, int length) const {
    if (length > 0) {
        Crypt(in, out, length, false);
    }
}
