#include "document/note_ids.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "foundation/base64.h"
#include "foundation/debug_log.h"
#include "foundation/stopwatch.h"
#include "foundation/timestamp.h"

namespace {

// The random numbers that go into an ID.
constexpr int kRandomWords = 3;
// The MD5 digest, which the ID encodes.
constexpr unsigned kDigestSize = 16;
// Spreads consecutive sequence numbers over the whole 32 bits (Knuth's
// multiplicative hash).
constexpr uint32_t kSequenceSpread = 2654435761u;

// Three 32-bit random numbers. Should OpenSSL's generator fail, a process-wide
// sequence keeps consecutive IDs apart (the time and clock still vary).
void random_words(int32_t words[kRandomWords]) {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(words), kRandomWords * sizeof(int32_t)) == 1) {
        return;
    }
    static std::atomic<uint32_t> sequence{0};
    debug_log(2, "Note ID: random generator failed, using a sequence\n");
    for (int i = 0; i < kRandomWords; ++i) {
        words[i] = static_cast<int32_t>(sequence.fetch_add(1) * kSequenceSpread);
    }
}

}  // namespace

std::string generate_note_id() {
    // The digest input, in the machine's (little-endian) byte order: time as
    // 8 bytes, processor time as 4, three random numbers as 4 each.
    const int64_t now = Timestamp::Now().GetTime();
    const int32_t clock = clock_ms();
    int32_t words[kRandomWords];
    random_words(words);
    unsigned char input[sizeof(now) + sizeof(clock) + sizeof(words)];
    static_assert(sizeof(input) == 24, "the stored IDs were made from 24 bytes");
    std::memcpy(input, &now, sizeof(now));
    std::memcpy(input + sizeof(now), &clock, sizeof(clock));
    std::memcpy(input + sizeof(now) + sizeof(clock), words, sizeof(words));

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    if (EVP_Digest(input, sizeof(input), digest, &digest_size, EVP_md5(), nullptr) != 1 ||
        digest_size != kDigestSize) {
        // MD5 can be missing only from a crippled OpenSSL build; the clock
        // and the random words then make the ID (still 16 bytes).
        debug_log(2, "Note ID: MD5 digest failed\n");
        static_assert(sizeof(input) - sizeof(now) == kDigestSize);
        std::memcpy(digest, input + sizeof(now), kDigestSize);
        digest_size = kDigestSize;
    }

    std::string id;
    CBase64().Encode(digest, static_cast<int>(digest_size), false, id);
    for (char& c : id) {
        if (c == '+') {
            c = 'x';
        }
        if (c == '/') {
            c = 'y';
        }
    }
    return id;
}
