#pragma once

// CircularBuffer: a fixed ring of the most recent log text.
//
// Invariants: 0 <= read, write < capacity; the ring is empty exactly when
// read == write; the text runs from read up to (not including) write, wrapping
// at the end, so at most capacity - 1 bytes are held. When an append overruns
// the oldest text, one more byte of it is given up so that equal positions
// never stand for a full ring.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class CircularBuffer {
  public:
    explicit CircularBuffer(int capacity);  // capacity >= 1; not checked
    virtual ~CircularBuffer();
    CircularBuffer(const CircularBuffer&) = delete;
    CircularBuffer& operator=(const CircularBuffer&) = delete;

    // Appends the text's bytes (without its NUL); a text longer than the
    // capacity contributes only its first `capacity` bytes.
    void Append(const char* text);
    // Writes the buffered bytes, oldest first, to a new file at `path` (mode
    // 0600). Takes the log lock before the ring's lock, so it may log. Write
    // failures are printed to standard output.
    void DumpToFile(const char* path);
    // Replaces `out` with the buffered bytes, oldest first.
    void GetText(std::string& out);

  private:
    std::unique_ptr<char[]> data_;
    const int32_t capacity_;
    // Recursive: DumpToFile may log on the thread that holds it, and the log
    // appends to this ring. Guards read_, write_ and the bytes of data_.
    std::recursive_mutex lock_;
    int32_t read_ = 0;
    int32_t write_ = 0;
};
