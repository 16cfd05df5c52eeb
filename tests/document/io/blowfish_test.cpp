/*
 * Checks a Blowfish cipher against known triples of key, plaintext and ciphertext, and then its
 * rules for long keys and for data that does not fill a block. The table holds hex text, which is
 * turned into bytes and reordered within each half before it meets the buffer functions; the block
 * functions get the same values as plain numbers. A cipher object has to be given its key before
 * it encrypts or decrypts. Where two keys are compared, a helper builds a new object for each, so
 * no key schedule carries over.
 */
#include "document/io/blowfish.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

// Reads two digits at a time, so "f0e1" becomes the bytes 0xf0 and 0xe1. A single digit left at
// the end is ignored, and text that is not hex makes std::stoi throw.
std::vector<unsigned char> from_hex(const std::string& hex) {
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// The published vectors read each half big-endian; the file format reads it
// little-endian. Reversing each 4-byte half turns one into the other.
std::vector<unsigned char> swap_halves(std::vector<unsigned char> block) {
    // Turns 01 23 45 67 into 67 45 23 01, one half at a time. Doing it twice restores the block,
    // so one function serves both directions. Bytes after the last whole group of four stay as
    // they are.
    for (size_t i = 0; i + 4 <= block.size(); i += 4) {
        std::swap(block[i], block[i + 3]);
        std::swap(block[i + 1], block[i + 2]);
    }
    return block;
}

// One row of the table, in hex. The plaintext and ciphertext are one block of 16 digits; the key
// may have any length from one byte up.
struct Vector {
    const char* key;
    const char* plain;
    const char* cipher;
};

// The published Blowfish vectors (key, plaintext, ciphertext), the last 24
// with keys of 1 to 24 bytes.
const Vector kVectors[] = {
    {"0000000000000000", "0000000000000000", "4ef997456198dd78"},
    {"ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
    {"3000000000000000", "1000000000000001", "7d856f9a613063f2"},
    {"1111111111111111", "1111111111111111", "2466dd878b963c9d"},
    {"0123456789abcdef", "1111111111111111", "61f9c3802281b096"},
    {"1111111111111111", "0123456789abcdef", "7d0cc630afda1ec7"},
    {"fedcba9876543210", "0123456789abcdef", "0aceab0fc6a0a28d"},
    {"7ca110454a1a6e57", "01a1d6d039776742", "59c68245eb05282b"},
    {"0131d9619dc1376e", "5cd54ca83def57da", "b1b8cc0b250f09a0"},
    {"07a1133e4a0b2686", "0248d43806f67172", "1730e5778bea1da4"},
    {"3849674c2602319e", "51454b582ddf440a", "a25e7856cf2651eb"},
    {"04b915ba43feb5b6", "42fd443059577fa2", "353882b109ce8f1a"},
    {"0113b970fd34f2ce", "059b5e0851cf143a", "48f4d0884c379918"},
    {"0170f175468fb5e6", "0756d8e0774761d2", "432193b78951fc98"},
    {"43297fad38e373fe", "762514b829bf486a", "13f04154d69d1ae5"},
    {"07a7137045da2a16", "3bdd119049372802", "2eedda93ffd39c79"},
    {"04689104c2fd3b2f", "26955f6835af609a", "d887e0393c2da6e3"},
    {"37d06bb516cb7546", "164d5e404f275232", "5f99d04f5b163969"},
    {"1f08260d1ac2465e", "6b056e18759f5cca", "4a057a3b24d3977b"},
    {"584023641aba6176", "004bd6ef09176062", "452031c1e4fada8e"},
    {"025816164629b007", "480d39006ee762f2", "7555ae39f59b87bd"},
    {"49793ebc79b3258f", "437540c8698f3cfa", "53c55f9cb49fc019"},
    {"4fb05e1515ab73a7", "072d43a077075292", "7a8e7bfa937e89a3"},
    {"49e95d6d4ca229bf", "02fe55778117f12a", "cf9c5d7a4986adb5"},
    {"018310dc409b26d6", "1d9d5c5018f728c2", "d1abb290658bc778"},
    {"1c587f1c13924fef", "305532286d6f295a", "55cb3774d13ef201"},
    {"0101010101010101", "0123456789abcdef", "fa34ec4847b268b2"},
    {"1f1f1f1f0e0e0e0e", "0123456789abcdef", "a790795108ea3cae"},
    {"e0fee0fef1fef1fe", "0123456789abcdef", "c39e072d9fac631d"},
    {"0000000000000000", "ffffffffffffffff", "014933e0cdaff6e4"},
    {"ffffffffffffffff", "0000000000000000", "f21e9a77b71c49bc"},
    {"0123456789abcdef", "0000000000000000", "245946885754369a"},
    {"fedcba9876543210", "ffffffffffffffff", "6b5c5a9c5d9e0a5a"},
    {"f0", "fedcba9876543210", "f9ad597c49db005e"},
    {"f0e1", "fedcba9876543210", "e91d21c1d961a6d6"},
    {"f0e1d2", "fedcba9876543210", "e9c2b70a1bc65cf3"},
    {"f0e1d2c3", "fedcba9876543210", "be1e639408640f05"},
    {"f0e1d2c3b4", "fedcba9876543210", "b39e44481bdb1e6e"},
    {"f0e1d2c3b4a5", "fedcba9876543210", "9457aa83b1928c0d"},
    {"f0e1d2c3b4a596", "fedcba9876543210", "8bb77032f960629d"},
    {"f0e1d2c3b4a59687", "fedcba9876543210", "e87a244e2cc85e82"},
    {"f0e1d2c3b4a5968778", "fedcba9876543210", "15750e7a4f4ec577"},
    {"f0e1d2c3b4a596877869", "fedcba9876543210", "122ba70b3ab64ae0"},
    {"f0e1d2c3b4a5968778695a", "fedcba9876543210", "3a833c9affc537f6"},
    {"f0e1d2c3b4a5968778695a4b", "fedcba9876543210", "9409da87a90f6bf2"},
    {"f0e1d2c3b4a5968778695a4b3c", "fedcba9876543210", "884f80625060b8b4"},
    {"f0e1d2c3b4a5968778695a4b3c2d", "fedcba9876543210", "1f85031c19e11968"},
    {"f0e1d2c3b4a5968778695a4b3c2d1e", "fedcba9876543210", "79d9373a714ca34f"},
    {"f0e1d2c3b4a5968778695a4b3c2d1e0f", "fedcba9876543210", "93142887ee3be15c"},
    {"f0e1d2c3b4a5968778695a4b3c2d1e0f00", "fedcba9876543210", "03429e838ce2d14b"},
    {"f0e1d2c3b4a5968778695a4b3c2d1e0f0011", "fedcba9876543210", "a4299e27469ff67b"},
    {"f0e1d2c3b4a5968778695a4b3c2d1e0f001122", "fedcba9876543210", "afd5aed1c1bc96a8"},
    {"f0e1d2c3b4a5968778695a4b3c2d1e0f00112233", "fedcba9876543210", "10851c0e3858da9f"},
    {"f0e1d2c3b4a5968778695a4b3c2d1e0f0011223344", "fedcba9876543210", "e6f51ed79b9db21f"},
    {"f0e1d2c3b4a5968778695a4b3c2d1e0f001122334455", "fedcba9876543210", "64a6e14afd36b46f"},
    {"f0e1d2c3b4a5968778695a4b3c2d1e0f00112233445566", "fedcba9876543210", "80c7d7d45a5479ad"},
    {"f0e1d2c3b4a5968778695a4b3c2d1e0f0011223344556677", "fedcba9876543210", "05044b62fa52d080"},
};

// Encrypts under the given key with a new object and returns hex, so that two keys can be compared
// by their output alone.
std::string encrypt_hex(const std::vector<unsigned char>& key, std::vector<unsigned char> data) {
    Blowfish bf;
    bf.Initialize(key.data(), static_cast<int>(key.size()));
    // The output can be longer than the data, as the length is rounded up to whole blocks of 8.
    // Sizing it by the data would let the cipher write past the end.
    std::vector<unsigned char> out(Blowfish::GetOutputLength(static_cast<int>(data.size())));
    bf.Encrypt(data.data(), out.data(), static_cast<int>(data.size()));
    return qbtest::to_hex(out.data(), out.size());
}

}  // namespace

TEST(Blowfish, PublishedVectorsInTheFormatsByteOrder) {
    for (const Vector& v : kVectors) {
        const auto key = from_hex(v.key);
        const auto plain = swap_halves(from_hex(v.plain));
        const auto cipher = swap_halves(from_hex(v.cipher));
        Blowfish bf;
        bf.Initialize(key.data(), static_cast<int>(key.size()));
        unsigned char block[8];
        EXPECT_EQ(bf.Encrypt(plain.data(), block, 8), 8);
        EXPECT_EQ(qbtest::to_hex(block, 8), qbtest::to_hex(cipher.data(), 8)) << v.key;
        // Input and output are the same buffer, which also checks that decrypting in place works.
        bf.Decrypt(block, block, 8);
        EXPECT_EQ(qbtest::to_hex(block, 8), qbtest::to_hex(plain.data(), 8)) << v.key;

        // The block functions take the halves as numbers: the published
        // big-endian reading.
        const auto be_plain = from_hex(v.plain);
        // The bytes are widened before the shift: as an int, a byte of 0x80 or more moved up by 24
        // would reach the sign bit. "0123456789abcdef" gives left 0x01234567 and right 0x89abcdef.
        uint32_t left = (uint32_t{be_plain[0]} << 24) | (uint32_t{be_plain[1]} << 16) |
                        (uint32_t{be_plain[2]} << 8) | be_plain[3];
        uint32_t right = (uint32_t{be_plain[4]} << 24) | (uint32_t{be_plain[5]} << 16) |
                         (uint32_t{be_plain[6]} << 8) | be_plain[7];
        // Both halves are replaced by the result, so the decryption below starts from the
        // ciphertext and must lead back to the plaintext.
        bf.EncryptBlock(left, right);
        char text[17];
        // The width of eight keeps leading zeros, which some of the ciphertexts have. The buffer
        // holds 16 digits and the terminator.
        std::snprintf(text, sizeof text, "%08x%08x", left, right);
        EXPECT_EQ(std::string(text), v.cipher);
        bf.DecryptBlock(left, right);
        std::snprintf(text, sizeof text, "%08x%08x", left, right);
        EXPECT_EQ(std::string(text), v.plain);
    }
}

// Blowfish mixes the key into 18 subkeys of 4 bytes, which is 72 bytes in all. A shorter key is
// repeated to fill them, and what lies beyond is not used.
TEST(Blowfish, KeyScheduleTakesKeyBytesCyclicallyUpTo72) {
    std::vector<unsigned char> key;
    for (int i = 0; i < 100; ++i) {
        // 37 is odd, so these 100 bytes are all different. No stretch of the key equals another by
        // chance, and a changed position shows in the output.
        key.push_back(static_cast<unsigned char>(i * 37 + 11));
    }
    const std::vector<unsigned char> block(16, 0x5a);
    // The first n bytes of the key; n must not exceed the 100 that were made.
    auto prefix = [&](size_t n) {
        return std::vector<unsigned char>(key.begin(), key.begin() + n);
    };

    // Bytes 57 to 72 count (beyond the published 56-byte limit) ...
    EXPECT_NE(encrypt_hex(prefix(57), block), encrypt_hex(prefix(56), block));
    EXPECT_NE(encrypt_hex(prefix(72), block), encrypt_hex(prefix(71), block));
    // ... and bytes after the 72nd do not.
    EXPECT_EQ(encrypt_hex(prefix(73), block), encrypt_hex(prefix(72), block));
    EXPECT_EQ(encrypt_hex(prefix(100), block), encrypt_hex(prefix(72), block));

    // A key written twice in a row is the same key, for short and long keys.
    for (size_t n : {size_t{1}, size_t{5}, size_t{24}, size_t{40}, size_t{60}}) {
        // Repeating is what the schedule does by itself, so both forms fill the 72 bytes alike.
        // For 60 bytes, the doubled key has its first 12 at places 61 to 72, just where the single
        // key begins again.
        auto doubled = prefix(n);
        doubled.insert(doubled.end(), key.begin(), key.begin() + n);
        EXPECT_EQ(encrypt_hex(doubled, block), encrypt_hex(prefix(n), block)) << n;
    }
    // Bytes 57 to 60 of a 60-byte key are its own, not the first ones again.
    auto cycled56 = prefix(56);
    // Builds a 60-byte key whose last four bytes are the first four again. A schedule that stopped
    // at 56 bytes could not tell it from the real one.
    cycled56.insert(cycled56.end(), key.begin(), key.begin() + 4);
    EXPECT_NE(encrypt_hex(prefix(60), block), encrypt_hex(cycled56, block));
}

TEST(Blowfish, BuffersInElectronicCodebookWithZeroFill) {
    EXPECT_EQ(Blowfish::GetOutputLength(0), 0);
    EXPECT_EQ(Blowfish::GetOutputLength(1), 8);
    EXPECT_EQ(Blowfish::GetOutputLength(8), 8);
    EXPECT_EQ(Blowfish::GetOutputLength(9), 16);

    const std::vector<unsigned char> key = {'s', 'e', 'c', 'r', 'e', 't'};
    Blowfish bf;
    bf.Initialize(key.data(), static_cast<int>(key.size()));

    // Five bytes in place: eight out, decrypting to the five and three zeros.
    unsigned char buffer[8] = {'h', 'e', 'l', 'l', 'o', 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(bf.Encrypt(buffer, buffer, 5), 8);
    unsigned char zero_filled[8] = {'h', 'e', 'l', 'l', 'o', 0, 0, 0};
    unsigned char expected[8];
    bf.Encrypt(zero_filled, expected, 8);
    EXPECT_EQ(qbtest::to_hex(buffer, 8), qbtest::to_hex(expected, 8));
    // Decryption gives back the full block with its three zeros. The original length of five is
    // not recorded, so a caller has to keep it.
    bf.Decrypt(buffer, buffer, 8);
    EXPECT_EQ(qbtest::to_hex(buffer, 8), qbtest::to_hex(zero_filled, 8));
    // Empty input gives empty output: no block of mere filling is added.
    EXPECT_EQ(bf.Encrypt(buffer, buffer, 0), 0);

    // Equal blocks at different places encrypt alike (no chaining).
    std::vector<unsigned char> text(32, 0);
    // Writes the letters A to H into the first and the fourth block and leaves the two between
    // them zero.
    for (int i = 0; i < 8; ++i) {
        text[i] = text[24 + i] = static_cast<unsigned char>('A' + i);
    }
    std::vector<unsigned char> out(32);
    bf.Encrypt(text.data(), out.data(), 32);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 8, out.begin() + 24));
    // Guards the line above, which would also hold if each block came out the same whatever its
    // content.
    EXPECT_FALSE(std::equal(out.begin(), out.begin() + 8, out.begin() + 8));

    // A length inside a block decrypts the whole blocks before it and
    // touches nothing beyond the length.
    unsigned char tail[16];
    bf.Encrypt(text.data(), tail, 16);
    // Marks the bytes after the 13th. This spoils the second block as ciphertext, which does no
    // harm because it is not to be decrypted.
    tail[13] = tail[14] = tail[15] = 0x77;
    // 13 bytes hold one whole block, so only the first 8 are decrypted. The checks cover that
    // block and the marked bytes, and say nothing of the five between.
    bf.Decrypt(tail, tail, 13);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(tail), 8), "ABCDEFGH");
    EXPECT_EQ(tail[13], 0x77);
    EXPECT_EQ(tail[15], 0x77);
}
