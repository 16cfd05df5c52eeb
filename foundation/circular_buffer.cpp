#include "foundation/circular_buffer.h"

#include <cstdio>
#include <cstring>

#include "foundation/debug_log.h"
#include "foundation/file64.h"

CircularBuffer::CircularBuffer(int capacity)
    : data_(new char[static_cast<size_t>(capacity)]), capacity_(capacity) {}

CircularBuffer::~CircularBuffer() = default;

void CircularBuffer::Append(const char* text) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const int32_t c = capacity_;
    const int32_t w = write_;
    const size_t len = strnlen(text, static_cast<size_t>(c));
    const int32_t n = static_cast<int32_t>(len);
    if (n == 0) {
        return;
    }
    const int32_t first = n < c - w ? n : c - w;
    memcpy(data_.get() + w, text, static_cast<size_t>(first));
    if (n > first) {
        memcpy(data_.get(), text + first, static_cast<size_t>(n - first));
    }
    const int32_t w2 = static_cast<int32_t>((static_cast<int64_t>(w) + n) % c);
    if (read_ == w) {
        // Empty before: only a write of the whole capacity overruns it.
        if (n == c) {
            read_ = (w2 + 1) % c;
        }
    } else {
        // Did the write reach the oldest byte (positions w+1 ... w+n, cyclic)?
        const int32_t d = (read_ - w + c) % c;
        if (d >= 1 && d <= n) {
            read_ = (w2 + 1) % c;
        }
    }
    write_ = w2;
}

void CircularBuffer::DumpToFile(const char* path) {
    // Opening and writing the file may log, which appends to this ring: the log
    // lock comes first, as on every other path into the ring.
    DebugLogLock log_lock;
    std::lock_guard<std::recursive_mutex> guard(lock_);

    File64 file;
    if (!file.Open(path, kFileWrite | kFileCreate, kFileModePrivate)) {
        return;
    }
    // The positions are taken once the file is open, so that the dump is the
    // ring as it stands at this point (the open's own log line included).
    const int32_t r = read_;
    const int32_t w = write_;
    const char* data = data_.get();
    if (r < w) {
        const int expected = w - r;
        const int written = file.Write(data + r, expected);
        if (written != expected) {
            printf("Error dumping %d circular buffer bytes (written=%d)\n", expected, written);
        }
    } else if (r > w) {
        const int start_count = capacity_ - r;
        const int written = file.Write(data + r, start_count);
        if (written != start_count) {
            printf("Error dumping %d circular buffer start bytes (written=%d)\n", start_count,
                   written);
        }
        if (w > 0) {
            const int end_written = file.Write(data, w);
            if (end_written != w) {
                printf("Error dumping %d circular buffer end bytes (written=%d)\n", w, end_written);
            }
        }
    }
    file.Close();
}

void CircularBuffer::GetText(std::string& out) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    out.clear();
    const char* data = data_.get();
    if (read_ < write_) {
        out.append(data + read_, static_cast<size_t>(write_ - read_));
    } else if (read_ > write_) {
        out.append(data + read_, static_cast<size_t>(capacity_ - read_));
        out.append(data, static_cast<size_t>(write_));
    }
}
