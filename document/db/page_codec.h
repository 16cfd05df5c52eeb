#pragma once

// The page cipher of encrypted document databases (".qbde"), independent of
// SQLite. Every page of the file, page 1 with SQLite's header included, is
// encrypted whole with AES-128-CBC; no page reserves bytes for the codec.
//
//  - The 16-byte database key comes from the password alone: the password
//    padded to 32 bytes with the PDF standard security handler's padding
//    string, twenty RC4 passes keyed by a password-independent MD5 chain,
//    then MD5 of both, iterated (codec_key_from_password).
//  - Page g (1-based) is encrypted under MD5(key, g as 4 bytes little-endian,
//    "kWmQ") with an IV that is MD5 of four steps of a multiplicative
//    congruential generator seeded with g + 1 (codec_page_iv).
// So equal pages at the same number under the same password encrypt alike,
// and any 16-byte block of a page can be decrypted given the block before it
// (or the IV for the first block).

#include <array>
#include <cstddef>
#include <cstdint>

struct evp_cipher_ctx_st;
struct evp_md_ctx_st;

using CodecKey = std::array<uint8_t, 16>;
using CodecBlock = std::array<uint8_t, 16>;

constexpr size_t kCodecBlockSize = 16;
// Only the first 32 bytes of a password count.
constexpr int kCodecPasswordMax = 32;

// The database key of a password (|length| <= 0 is the empty password).
// False only when OpenSSL cannot provide MD5 or RC4.
bool codec_key_from_password(const void* password, int length, CodecKey& key);

// Encrypts and decrypts pages. Holds OpenSSL contexts set up once, so a page
// costs two MD5 computations, one AES key setup and one CBC pass and
// allocates nothing. One object serves one thread at a time.
class PageCipher {
  public:
    PageCipher();
    ~PageCipher();
    PageCipher(const PageCipher&) = delete;
    PageCipher& operator=(const PageCipher&) = delete;

    // False when OpenSSL could not set up the contexts; every call then fails.
    bool Ok() const { return cipher_ != nullptr && digest_ != nullptr; }

    // MD5(key, page little-endian, "kWmQ").
    bool PageKey(const CodecKey& key, uint32_t page, CodecKey& page_key);
    // The IV of the page's first block.
    bool PageIv(uint32_t page, CodecBlock& iv);

    // Encrypts or decrypts |size| bytes (a multiple of 16) of page |page|
    // from |in| to |out| (which may be the same buffer). |iv| is the chaining
    // block: the page IV when the bytes start the page, else the ciphertext
    // block before them; null means the page IV.
    bool Crypt(const CodecKey& key, uint32_t page, bool encrypt, const uint8_t* iv,
               const uint8_t* in, uint8_t* out, size_t size);

  private:
    bool Md5(const void* a, size_t a_size, const void* b, size_t b_size, uint8_t out[16]);

    evp_cipher_ctx_st* cipher_ = nullptr;
    evp_md_ctx_st* digest_ = nullptr;
};
