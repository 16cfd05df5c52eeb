/*
 * Turns a password into a 16-byte database key, and encrypts or decrypts page data with
 * AES-128-CBC under a key and IV worked out from the page number. The key made by
 * codec_key_from_password goes into PageCipher::Crypt, which derives the page key, then the page
 * IV if the caller passes none, and last runs the cipher. Both parts draw on one set of algorithms
 * fetched on first use, and a failed fetch ends in a false return.
 */
#include "document/db/page_codec.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>

namespace {

// The PDF standard security handler's password padding string.
constexpr uint8_t kPadding[32] = {0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E,
                                  0x56, 0xFF, 0xFA, 0x01, 0x08, 0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68,
                                  0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};
constexpr int kMd5Rounds = 50;
constexpr int kRc4Passes = 20;
constexpr char kPageKeySalt[4] = {'k', 'W', 'm', 'Q'};

// Algorithms fetched once for the life of the process. RC4 lives in OpenSSL's
// legacy provider, loaded into a library context of its own so the rest of
// the process keeps the default provider set.
struct Algorithms {
    EVP_MD* md5 = nullptr;
    EVP_CIPHER* aes = nullptr;
    OSSL_LIB_CTX* legacy_ctx = nullptr;
    EVP_CIPHER* rc4 = nullptr;

    Algorithms() {
        md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
        aes = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
        legacy_ctx = OSSL_LIB_CTX_new();
        // A failed load leaves rc4 null. codec_key_from_password then returns false, while
        // PageCipher, which needs only md5 and aes, still works.
        if (legacy_ctx && OSSL_PROVIDER_load(legacy_ctx, "legacy")) {
            rc4 = EVP_CIPHER_fetch(legacy_ctx, "RC4", nullptr);
        }
    }
};

const Algorithms& algorithms() {
    static const Algorithms kInstance;  // never destroyed: used until exit
    return kInstance;
}

bool md5(const EVP_MD* md, const void* data, size_t size, uint8_t out[16]) {
    unsigned int n = 0;
    // EVP_Digest takes in all the input before it writes the result, so out may be the same buffer
    // as data, as the iterated calls need.
    return md && EVP_Digest(data, size, out, &n, md, nullptr) == 1 && n == 16;
}

bool rc4(const EVP_CIPHER* cipher, const uint8_t key[16], uint8_t* data, int size) {
    // A fresh context restarts the key stream, so each pass depends on its own key alone.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    bool ok = ctx && cipher && EVP_EncryptInit_ex2(ctx, cipher, key, nullptr, nullptr) == 1 &&
              EVP_EncryptUpdate(ctx, data, &n, data, size) == 1 && n == size;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

void put_le32(uint8_t* out, uint32_t v) {
    out[0] = static_cast<uint8_t>(v);
    out[1] = static_cast<uint8_t>(v >> 8);
    out[2] = static_cast<uint8_t>(v >> 16);
    out[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

bool codec_key_from_password(const void* password, int length, CodecKey& key) {
    const Algorithms& algo = algorithms();
    // P: the password cut to 32 bytes, padded with the padding string.
    uint8_t padded[32];
    // A length of 5 gives 5 password bytes and 27 of padding; 32 or more leaves no room for
    // padding.
    int used = length <= 0 ? 0 : (length > kCodecPasswordMax ? kCodecPasswordMax : length);
    if (used > 0) {
        std::memcpy(padded, password, used);
    }
    std::memcpy(padded + used, kPadding, 32 - used);

    // D: the MD5 chain of the padding string; the same for every password.
    uint8_t chain[16];
    if (!md5(algo.md5, kPadding, sizeof kPadding, chain)) {
        return false;
    }
    for (int i = 0; i < kMd5Rounds; ++i) {
        if (!md5(algo.md5, chain, sizeof chain, chain)) {
            return false;
        }
    }

    // B: P under twenty RC4 passes keyed by D XOR i.
    uint8_t both[64];
    std::memcpy(both, padded, 32);
    std::memcpy(both + 32, padded, 32);
    // Pass 0 uses the chain value itself, pass 19 XORs each byte with 19. The passes work in place
    // on the second half only; the first half must stay P for the hash below.
    for (int i = 0; i < kRc4Passes; ++i) {
        uint8_t pass_key[16];
        for (int j = 0; j < 16; ++j) {
            pass_key[j] = static_cast<uint8_t>(chain[j] ^ i);
        }
        if (!rc4(algo.rc4, pass_key, both + 32, 32)) {
            return false;
        }
    }

    // K: MD5(P, B), iterated.
    uint8_t k[16];
    if (!md5(algo.md5, both, sizeof both, k)) {
        return false;
    }
    for (int i = 0; i < kMd5Rounds; ++i) {
        if (!md5(algo.md5, k, sizeof k, k)) {
            return false;
        }
    }
    std::memcpy(key.data(), k, 16);
    OPENSSL_cleanse(padded, sizeof padded);
    OPENSSL_cleanse(both, sizeof both);
    OPENSSL_cleanse(k, sizeof k);
    return true;
}

PageCipher::PageCipher() {
    const Algorithms& algo = algorithms();
    if (algo.md5 && algo.aes) {
        cipher_ = EVP_CIPHER_CTX_new();
        digest_ = EVP_MD_CTX_new();
    }
}

PageCipher::~PageCipher() {
    EVP_CIPHER_CTX_free(cipher_);
    EVP_MD_CTX_free(digest_);
}

bool PageCipher::Md5(const void* a, size_t a_size, const void* b, size_t b_size, uint8_t out[16]) {
    unsigned int n = 0;
    // b may be null when b_size is 0, since that update is skipped; PageIv relies on this.
    return Ok() && EVP_DigestInit_ex2(digest_, algorithms().md5, nullptr) == 1 &&
           EVP_DigestUpdate(digest_, a, a_size) == 1 &&
           (b_size == 0 || EVP_DigestUpdate(digest_, b, b_size) == 1) &&
           EVP_DigestFinal_ex(digest_, out, &n) == 1 && n == 16;
}

bool PageCipher::PageKey(const CodecKey& key, uint32_t page, CodecKey& page_key) {
    uint8_t tail[8];
    put_le32(tail, page);
    std::memcpy(tail + 4, kPageKeySalt, 4);
    return Md5(key.data(), key.size(), tail, sizeof tail, page_key.data());
}

bool PageCipher::PageIv(uint32_t page, CodecBlock& iv) {
    // Four steps of z' = 40692 z mod 2147483399 from z = page + 1, by
    // Schrage's method in 32-bit signed arithmetic.
    constexpr int32_t kA = 40692, kM = 2147483399, kQ = 52774, kR = 3791;
    int32_t z = static_cast<int32_t>(page + 1u);
    uint8_t seeds[16];
    for (int i = 0; i < 4; ++i) {
        // kM is kA * kQ + kR, so for z from 0 to kM both products fit in 32 bits and adding kM
        // once mends a negative difference. Page 1 starts from z = 2: the first step gives 81384,
        // the second 40692 * 28610 - 3791 = 1164194329.
        z = kA * (z % kQ) - kR * (z / kQ);
        if (z < 0) {
            z += kM;
        }
        put_le32(seeds + 4 * i, static_cast<uint32_t>(z));
    }
    return Md5(seeds, sizeof seeds, nullptr, 0, iv.data());
}

bool PageCipher::Crypt(const CodecKey& key, uint32_t page, bool encrypt, const uint8_t* iv,
                       const uint8_t* in, uint8_t* out, size_t size) {
    // EVP_CipherUpdate takes its length as an int, hence the upper bound. Whole blocks are needed
    // because padding is turned off below.
    if (!Ok() || size % kCodecBlockSize != 0 || size > 0x7fffffff) {
        return false;
    }
    CodecKey page_key;
    CodecBlock page_iv;
    if (!PageKey(key, page, page_key)) {
        return false;
    }
    if (!iv) {
        if (!PageIv(page, page_iv)) {
            return false;
        }
        iv = page_iv.data();
    }
    int n = 0;
    // Key, IV and direction are loaded anew on each call. With padding off, the update writes
    // every whole block at once and no final step is needed; with it on, decryption would hold
    // back the last block and n would fall short of size.
    bool ok = EVP_CipherInit_ex2(cipher_, algorithms().aes, page_key.data(), iv, encrypt ? 1 : 0,
                                 nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(cipher_, 0) == 1 &&
              EVP_CipherUpdate(cipher_, out, &n, in, static_cast<int>(size)) == 1 &&
              static_cast<size_t>(n) == size;
    OPENSSL_cleanse(page_key.data(), page_key.size());
    return ok;
}
