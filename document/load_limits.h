#pragma once

// What loading a stored document may make of it. Stored files come from
// uploads: a compressed body of a few kilobytes can claim gigabytes, so a
// compressed format checks the bytes it inflates against these limits while
// it inflates and refuses the file (as damaged) once they are passed.
//
// A value, copied into every load (NoteDocument::Load hands the document's
// limits to its format object), so concurrent loads share nothing.

#include <cstdint>

struct DocumentLoadLimits {
    // Far above what note documents compress by (their HTML shrinks about
    // five- to tenfold).
    static constexpr int64_t kDefaultMaxInflateRatio = 64;

    // The most bytes a stored file may inflate to, as a multiple of its own
    // size; below 1 counts as 1.
    int64_t max_inflate_ratio = kDefaultMaxInflateRatio;
    // The most bytes any stored file may inflate to, whatever its size;
    // below 1 counts as 1.
    int64_t max_inflated_bytes = INT64_MAX;

    // The most bytes a stored file of file_size bytes may inflate to (at
    // least 1, never above max_inflated_bytes).
    int64_t MaxInflatedBytes(int64_t file_size) const {
        const int64_t ratio = max_inflate_ratio < 1 ? 1 : max_inflate_ratio;
        const int64_t ceiling = max_inflated_bytes < 1 ? 1 : max_inflated_bytes;
        const int64_t size = file_size < 1 ? 1 : file_size;
        // size * ratio, saturating.
        const int64_t scaled = size > ceiling / ratio ? ceiling : size * ratio;
        return scaled < ceiling ? scaled : ceiling;
    }
};
