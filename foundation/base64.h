#pragma once

// CBase64: base64 with the standard alphabet, in the system's stored form.
// The encoder writes CR LF after every 72 characters and pads with "=" only
// when asked; the decoder skips CR, LF and "=" wherever they stand. Objects
// hold no state between calls; make one per conversion.

#include <string>

class CBase64 {
  public:
    CBase64() = default;
    virtual ~CBase64() = default;

    // Decodes `length` bytes of text into out, which must have room for
    // length + 1 bytes; all of them are cleared first. A byte is looked up by
    // its low seven bits (0xC1 reads as "A", 0xBD is skipped like "="). Any
    // other byte outside the alphabet is logged at level 2 and gives 0; bytes
    // decoded before it stay in out. Trailing bits short of a byte are
    // dropped. Returns the number of bytes written; 0 for a null text or out
    // or a length below 1.
    virtual int Decode(const char* text, int length, char* out);
    int Decode(const char* text, int length, unsigned char* out) {
        return Decode(text, length, reinterpret_cast<char*>(out));
    }

    // Replaces out by the base64 form of data: ceil(8 * length / 6)
    // characters, CR LF after every 72nd (so 72 * k characters end with
    // CR LF), then, when pad is set, "=" up to a multiple of 4 characters
    // (CR LF not counted). Null data or a length below 1 gives "".
    virtual void Encode(const unsigned char* data, int length, bool pad, std::string& out);
    void Encode(const char* data, int length, bool pad, std::string& out) {
        Encode(reinterpret_cast<const unsigned char*>(data), length, pad, out);
    }
};
