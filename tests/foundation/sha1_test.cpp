/*
 * Checks Sha1Context against published digests and, for lengths and random data without one,
 * against OpenSSL's SHA-1. A context takes its message through Update or HashFile, is finished by
 * Final, and then gives the digest through GetHash or ReportHash. After Final it ignores further
 * input until Reset. The random data comes from fixed seeds, so a failing round can be repeated.
 */
#include "foundation/sha1.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "foundation/sha256.h"
#include "tests/support/test_support.h"

namespace {

using qbtest::TempDir;

using qbtest::to_hex;

std::string digest_hex(const Sha1Context& ctx) {
    unsigned char out[kSha1DigestSize];
    ctx.GetHash(out);
    return to_hex(out, sizeof(out));
}

std::string sha1_hex(const std::string& data) {
    Sha1Context ctx;
    ctx.Update(data.data(), data.size());
    EXPECT_TRUE(ctx.Final());
    return digest_hex(ctx);
}

// The reference digest, computed in one call by OpenSSL.
std::string evp_hex(const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &len, EVP_sha1(), nullptr), 1);
    return to_hex(out, len);
}

TEST(Sha1, MatchesFipsVectors) {
    struct Case {
        std::string message;
        const char* digest;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sha1_hex(c.message), c.digest) << c.message.size();
    }
    // SHA-1 pads with at least one marker byte and an 8-byte length. So 55 bytes just fill a
    // 64-byte block (55 + 1 + 8), 56 need a second block, 119 fill two and 120 need a third.
    for (size_t n : {55, 56, 63, 64, 65, 119, 120}) {
        std::string message(n, 'z');
        EXPECT_EQ(sha1_hex(message), evp_hex(message)) << n;
    }
}

TEST(Sha1, AnyChunkingGivesTheOneShotDigest) {
    std::mt19937 rng(7);
    Sha1Context ctx;
    for (int round = 0; round < 300; ++round) {
        std::string data(rng() % 1500, '\0');
        for (char& c : data) {
            c = static_cast<char>(rng());
        }
        // The Final of the round before left the context spent, so without this the new data would
        // be ignored.
        ctx.Reset();
        size_t pos = 0;
        while (pos < data.size()) {
            // From 0 to 129 bytes, so a chunk may be empty, end inside a block or span more than
            // two. An empty one leaves `pos` alone and the loop draws again.
            size_t chunk = std::min<size_t>(rng() % 130, data.size() - pos);
            ctx.Update(reinterpret_cast<const unsigned char*>(data.data()) + pos, chunk);
            pos += chunk;
        }
        ASSERT_TRUE(ctx.Final());
        ASSERT_EQ(digest_hex(ctx), evp_hex(data)) << "length " << data.size();
    }
}

TEST(Sha1, SpentContextHashesAgainOnlyAfterReset) {
    Sha1Context ctx;
    ctx.Update("abc", 3);
    ASSERT_TRUE(ctx.Final());
    const std::string abc = digest_hex(ctx);
    ctx.Update("more", 4);  // ignored: Spent
    // A second Final still succeeds and leaves the digest as it was.
    EXPECT_TRUE(ctx.Final());
    EXPECT_EQ(digest_hex(ctx), abc);

    ctx.Reset();
    ctx.Update("more", 4);
    ASSERT_TRUE(ctx.Final());
    EXPECT_EQ(digest_hex(ctx), evp_hex("more"));

    ctx.Clear();
    // Clear wipes the digest too: 20 zero bytes print as 40 zeros.
    EXPECT_EQ(digest_hex(ctx), std::string(40, '0'));
    ctx.Update("x", 1);  // ignored until Reset
    ctx.Reset();
    ctx.Update("x", 1);
    ASSERT_TRUE(ctx.Final());
    EXPECT_EQ(digest_hex(ctx), evp_hex("x"));
}

TEST(Sha1, ReportHashFormatsAndAppends) {
    Sha1Context ctx;
    ctx.Update("abc", 3);
    ASSERT_TRUE(ctx.Final());

    // Must start as an empty string, since ReportHash appends to what is there. One report of type
    // 0 takes 59 characters (20 pairs and 19 spaces), so two fit.
    char text[200] = {};
    ctx.ReportHash(text, 0);
    const std::string type0 = text;
    EXPECT_EQ(type0, "a9 99 3e 36 47 06 81 6a ba 3e 25 71 78 50 c2 6c 9c d0 d8 9d");
    std::string note_hash = type0;
    note_hash.erase(std::remove(note_hash.begin(), note_hash.end(), ' '), note_hash.end());
    EXPECT_EQ(note_hash, "a9993e364706816aba3e25717850c26c9cd0d89d");

    ctx.ReportHash(text, 0);  // appends with nothing between
    EXPECT_EQ(std::string(text), type0 + type0);

    std::memset(text, 0, sizeof(text));
    // Type 1 writes the bytes in decimal without padding: a9 becomes 169 and 06 becomes 6.
    ctx.ReportHash(text, 1);
    EXPECT_STREQ(text, "169 153 62 54 71 6 129 106 186 62 37 113 120 80 194 108 156 208 216 157");

    // Type 2 appends nothing and empties the buffer, dropping the decimal text left there.
    ctx.ReportHash(text, 2);
    EXPECT_STREQ(text, "");
    ctx.ReportHash(nullptr, 0);  // does nothing
}

TEST(Sha1, HashFileFeedsTheWholeFile) {
    TempDir dir;
    std::mt19937 rng(11);
    for (size_t size : {0, 1, 7999, 8000, 8001, 24005}) {
        std::string data(size, '\0');
        for (char& c : data) {
            c = static_cast<char>(rng());
        }
        const std::string path = dir.File(("f" + std::to_string(size)).c_str());
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before HashFile opens it.
        std::ofstream(path, std::ios::binary)
            .write(data.data(), static_cast<std::streamsize>(size));

        Sha1Context ctx;
        ctx.Update("prefix", 6);  // HashFile neither resets before nor finishes after
        ASSERT_TRUE(ctx.HashFile(path.c_str())) << size;
        ASSERT_TRUE(ctx.Final());
        EXPECT_EQ(digest_hex(ctx), evp_hex("prefix" + data)) << size;
    }
    Sha1Context ctx;
    EXPECT_FALSE(ctx.HashFile(dir.File("missing").c_str()));
    EXPECT_FALSE(ctx.HashFile(nullptr));
}

}  // namespace
