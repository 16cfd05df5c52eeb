#pragma once

// The Blowfish block cipher as the encrypted document format uses it.
//
// The algorithm is the published one (64-bit blocks, 16 rounds, S-boxes
// keyed from the digits of pi); the file format fixes these choices on top:
//  - the key is the password's bytes, taken cyclically for the 18 P-array
//    words (72 bytes consumed: longer keys have their further bytes ignored,
//    and a key written twice in a row is the same key);
//  - the 8 bytes of a block are two 32-bit words read LITTLE-endian: bytes
//    0..3 the left half (byte 0 lowest), bytes 4..7 the right half; the
//    result is stored back the same way. (The published test vectors read
//    the halves big-endian: swap each half's bytes to compare.)
//  - electronic codebook: every block on its own, no IV, no chaining;
//  - a short last block is filled up with zero bytes.
// There is no integrity check: a wrong key decrypts to wrong bytes.
//
// One object belongs to one stage; the key schedule is wiped on destruction.

#include <cstdint>
#include <memory>

struct bf_key_st;

class Blowfish {
  public:
    Blowfish();
    ~Blowfish();
    Blowfish(const Blowfish&) = delete;
    Blowfish& operator=(const Blowfish&) = delete;

    // Keys the context; `length` must be at least 1 (a shorter key leaves the
    // context unkeyed and is logged).
    void Initialize(const unsigned char* key, int length);

    // One block of two 32-bit halves, in place.
    void EncryptBlock(uint32_t& left, uint32_t& right) const;
    void DecryptBlock(uint32_t& left, uint32_t& right) const;

    // Encrypts `length` bytes from `in` into `out` (which may be `in`) and
    // answers GetOutputLength(length): `out` must hold that many bytes; the
    // last block is filled with zero bytes. 0 for a length of 0.
    int Encrypt(const unsigned char* in, unsigned char* out, int length) const;
    // Decrypts `length` bytes from `in` into `out` (which may be `in`). A
    // length that is not a multiple of 8 decrypts its last block as if it
    // were filled with zero bytes, touching nothing beyond `length`.
    void Decrypt(const unsigned char* in, unsigned char* out, int length) const;

    // `length` raised to the next multiple of 8 (0 for 0 or less).
    static int GetOutputLength(int length) { return length <= 0 ? 0 : (length + 7) / 8 * 8; }

  private:
    void Crypt(const unsigned char* in, unsigned char* out, int length, bool encrypt) const;

    std::unique_ptr<bf_key_st> key_;
    bool keyed_ = false;
};
