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

// Three 32-bit random numbers. Should OpenSSL's generator fail, a process-wide
// sequence keeps consecutive IDs apart (the time and clock still vary).
void random_words(int32_t words[3]) {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(words), 3 * sizeof(int32_t)) == 1)
        return;
    static std::atomic<uint32_t> sequence{0};
    debug_log(2, "Note ID: random generator failed, using a sequence\n");
    for (int i = 0; i < 3; ++i)
        words[i] = static_cast<int32_t>(sequence.fetch_add(1) * 2654435761u);
}

}  // namespace

std::string generate_note_id() {
    // The digest input, in the machine's (little-endian) byte order: time as
    // 8 bytes, processor time as 4, three random numbers as 4 each.
    unsigned char input[8 + 4 + 3 * 4];
    const int64_t now = Timestamp::Now().GetTime();
    const int32_t clock = clock_ms();
    int32_t words[3];
    random_words(words);
    std::memcpy(input, &now, 8);
    std::memcpy(input + 8, &clock, 4);
    std::memcpy(input + 12, words, sizeof(words));

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    if (EVP_Digest(input, sizeof(input), digest, &digest_size, EVP_md5(), nullptr) != 1 ||
        digest_size != 16) {
        // MD5 can be missing only from a crippled OpenSSL build; the random
        // words alone then make the ID (still 16 bytes).
        debug_log(2, "Note ID: MD5 digest failed\n");
        std::memcpy(digest, input + 8, 16);
        digest_size = 16;
    }

    std::string id;
    CBase64().Encode(digest, static_cast<int>(digest_size), false, id);
    for (char& c : id) {
        if (c == '+')
            c = 'x';
        if (c == '/')
            c = 'y';
    }
    return id;
}
