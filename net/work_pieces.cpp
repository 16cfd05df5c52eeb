/*
 * Runs long copies, scans and frees as loops of kCopyPieceBytes steps with handler_checkpoint
 * between them. Growth chains the helpers: append_growing picks the capacity, reserve_in_pieces
 * copies the text into a new buffer through append_in_pieces, and free_in_pieces gives up the old
 * one through release_pages. Other handlers may run at a checkpoint, so the buffers must not be
 * shared with them meanwhile.
 */
#include "net/work_pieces.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "foundation/handler_turn.h"

void copy_in_pieces(char* to, const char* from, size_t size) {
    for (size_t done = 0; done < size;) {
        if (done > 0) {
            handler_checkpoint();
        }
        const size_t piece = std::min(kCopyPieceBytes, size - done);
        std::memcpy(to + done, from + done, piece);
        done += piece;
    }
}

// data must not point into out: the reserve may move out's buffer.
void append_in_pieces(std::string& out, const char* data, size_t size) {
    out.reserve(out.size() + size);  // grows once: no copy of what is held
    for (size_t done = 0; done < size;) {
        if (done > 0) {
            handler_checkpoint();
        }
        const size_t piece = std::min(kCopyPieceBytes, size - done);
        out.append(data + done, piece);
        done += piece;
    }
}

size_t c_length_in_pieces(const std::string& text) {
    for (size_t at = 0; at < text.size(); at += kCopyPieceBytes) {
        if (at > 0) {
            handler_checkpoint();
        }
        const size_t piece = std::min(kCopyPieceBytes, text.size() - at);
        const void* nul = std::memchr(text.data() + at, '\0', piece);
        if (nul != nullptr) {
            // Counted from the start of the text, not of the piece: a NUL at 1500000 is found in
            // the second piece, which starts at 1048576, and gives 1500000.
            return static_cast<size_t>(static_cast<const char*>(nul) - text.data());
        }
    }
    return text.size();
}

void release_pages(void* data, size_t size) {
    if (size <= kCopyPieceBytes) {
        return;  // freed at once in well under a slice
    }
    // The whole pages inside the buffer: the allocator's own words lie
    // outside them.
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t begin = reinterpret_cast<uintptr_t>(data);
    // Start rounds up and end rounds down. With 4096-byte pages, 2 MiB at address 4112 gives 8192
    // to 2101248, released as 1048576 and then 1044480 bytes.
    const uintptr_t first = (begin + page - 1) / page * page;
    const uintptr_t last = (begin + size) / page * page;
    for (uintptr_t at = first; at < last; at += kCopyPieceBytes) {
        const size_t length = std::min<uintptr_t>(kCopyPieceBytes, last - at);
        ::madvise(reinterpret_cast<void*>(at), length, MADV_DONTNEED);
        handler_checkpoint();
    }
}

void free_in_pieces(std::string& text) {
    release_pages(text.data(), text.capacity());
    std::string().swap(text);
}

void reserve_in_pieces(std::string& text, size_t capacity) {
    if (capacity <= text.capacity()) {
        return;
    }
    // A small text is copied and freed within one piece, so a plain reserve will do.
    if (text.capacity() <= kCopyPieceBytes) {
        text.reserve(capacity);
        return;
    }
    std::string grown;
    grown.reserve(capacity);
    append_in_pieces(grown, text.data(), text.size());
    handler_checkpoint();
    free_in_pieces(text);
    text.swap(grown);
}

void append_growing(std::string& out, const char* data, size_t size) {
    // data must not point into out, whose old buffer is gone after growth. A full 3 MiB string
    // given 10 bytes grows to 6 MiB.
    if (size > out.capacity() - out.size()) {
        reserve_in_pieces(out, std::max(out.size() + size, 2 * out.capacity()));
    }
    out.append(data, size);
}
