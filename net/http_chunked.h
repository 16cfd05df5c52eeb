#pragma once

// Decoding of a chunked HTTP body held in memory.

#include <cstddef>
#include <string>

// Replaces the chunked body that starts at offset in text by its data, in
// place; what precedes offset (the head) stays. True when the terminating
// zero-size chunk was reached (anything after it is dropped). Decoding stops
// with false at a size line without CR LF or without hexadecimal digits, a
// chunk larger than the bytes that follow it, or chunk data not followed by
// CR LF; text then keeps the head and the complete chunks before that point.
// Sizes are read without overflow and body bytes are never logged.
bool decode_chunked_body(std::string& text, size_t offset);
