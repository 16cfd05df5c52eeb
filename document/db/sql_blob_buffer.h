#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "document/db/cpp_sqlite3_exception.h"

// Turns bytes into a text without NUL bytes and quotes (so it can stand in an
// SQL literal) and back.
//
// Encoding: the first byte is an offset e, picked among 1..255 except 39 as
// the value for which the fewest input bytes equal e, e + 1 or e + 39 (mod
// 256); the lowest wins a tie and e is 0 when none is below the input length.
// Each byte b becomes x = b - e (mod 256); x = 0, 1 and 39 are written as
// 0x01 0x01, 0x01 0x02 and 0x01 0x03, any other x as itself. Empty input
// encodes as "x".
std::string blob_escape(const unsigned char* bytes, size_t length);
// The reverse; false when an escape byte is followed by anything but 1, 2, 3.
bool blob_unescape(const char* text, std::vector<unsigned char>& bytes);

class SqlBlobBuffer {
  public:
    // Takes bytes to encode.
    void SetBinary(const unsigned char* bytes, size_t length);
    // Takes an encoded text to decode.
    void SetEncoded(const char* text);

    // The encoded text of what was set.
    const char* GetEncoded();
    // The bytes of what was set; null with "Cannot decode binary" reported
    // when the encoded text is malformed.
    const unsigned char* GetBinary(size_t& length, CppSQLite3Exception* err = nullptr);
    void Clear();

  private:
    std::vector<unsigned char> bytes_;
    std::string encoded_;
    bool have_bytes_ = false;
    bool have_encoded_ = false;
};
