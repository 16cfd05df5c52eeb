/*
 * Checks Sha256Context against published digests and against OpenSSL's SHA-256. Message pieces go
 * in through Update, and Final both writes the digest to the caller's buffer and readies the
 * context for the next message. Reset is needed only to abandon a message halfway. The last test
 * builds a login digest in two stages, hashing the hex text of a first hash.
 */
#include "foundation/sha256.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

using qbtest::to_hex;

std::string sha256_hex(const std::string& data) {
    Sha256Context ctx;
    ctx.Update(data.data(), data.size());
    unsigned char out[kSha256DigestSize];
    EXPECT_TRUE(ctx.Final(out));
    return to_hex(out, sizeof(out));
}

// The reference digest, computed in one call by OpenSSL.
std::string evp_hex(const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr), 1);
    return to_hex(out, len);
}

TEST(Sha256, MatchesFipsVectors) {
    struct Case {
        std::string message;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
         "lmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sha256_hex(c.message), c.digest) << c.message.size();
    }
    // The padding boundaries.
    for (size_t n : {55, 56, 63, 64, 65, 119, 120, 128}) {
        // With the marker byte and 8-byte length, 55 bytes fill one 64-byte block and 56 spill
        // into a second. 128 is two whole blocks, so its padding takes a block of its own.
        std::string message(n, 'q');
        EXPECT_EQ(sha256_hex(message), evp_hex(message)) << n;
    }
}

TEST(Sha256, AnyChunkingGivesTheOneShotDigest) {
    std::mt19937 rng(2024);
    Sha256Context ctx;  // reused: Final leaves it ready for the next message
    for (int round = 0; round < 300; ++round) {
        std::string data(rng() % 1500, '\0');
        for (char& c : data) {
            c = static_cast<char>(rng());
        }
        size_t pos = 0;
        while (pos < data.size()) {
            // Draws 0 to 129 bytes, capped at what is left, so the pieces rarely line up with the
            // 64-byte blocks.
            size_t chunk = std::min<size_t>(rng() % 130, data.size() - pos);
            ctx.Update(data.data() + pos, chunk);  // chunk 0 does nothing
            pos += chunk;
        }
        unsigned char out[kSha256DigestSize];
        ASSERT_TRUE(ctx.Final(out));
        ASSERT_EQ(to_hex(out, sizeof(out)), evp_hex(data)) << "length " << data.size();
    }
}

TEST(Sha256, ResetDropsTheMessageInProgress) {
    Sha256Context ctx;
    ctx.Update("garbage", 7);
    // Without this the digest would be that of "garbageabc".
    ctx.Reset();
    // Update is called with unsigned char data here and with char data elsewhere; both must
    // compile.
    ctx.Update(reinterpret_cast<const unsigned char*>("abc"), 3);
    unsigned char out[kSha256DigestSize];
    ASSERT_TRUE(ctx.Final(out));
    EXPECT_EQ(to_hex(out, sizeof(out)), evp_hex("abc"));
}

TEST(Sha256, LoginDigestsAreLowerCaseHex) {
    // The password hash and the login digest as both sides build them.
    const std::string hash = sha256_hex("admin:secret");
    EXPECT_EQ(hash, evp_hex("admin:secret"));
    // The case matters because this text is itself hashed below: upper-case digits would give
    // another login digest.
    EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(hash.size(), 64u);
    const std::string nonce(64, '7');
    Sha256Context ctx;
    // The hash goes in as its 64 hex characters, not as 32 raw bytes. The whole message is 5 + 1 +
    // 64 + 1 + 64 = 135 bytes, fed in five pieces.
    for (const std::string& piece :
         {std::string("admin"), std::string(":"), hash, std::string(":"), nonce}) {
        ctx.Update(piece.data(), piece.size());
    }
    unsigned char out[kSha256DigestSize];
    ASSERT_TRUE(ctx.Final(out));
    EXPECT_EQ(to_hex(out, sizeof(out)), evp_hex("admin:" + hash + ":" + nonce));
}

}  // namespace
