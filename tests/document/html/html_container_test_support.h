#pragma once

// Helpers of the ".qbz" and ".qbe" tests: files built by hand from the
// layouts (zlib by Python, SHA-1 by OpenSSL, the cipher by the Blowfish
// class, which has tests of its own against the published vectors), and the
// reverse: a written file's body taken apart the same way.

#include <openssl/evp.h>

#include <cstdint>
#include <string>

#include "document/format_registry.h"
#include "document/html/format_io_enc_html.h"
#include "document/html/format_io_html.h"
#include "document/html/format_io_zlib_html.h"
#include "document/io/blowfish.h"
#include "document/note_document.h"
#include "document/standard_formats.h"
#include "html_reader_test_support.h"
#include "html_test_support.h"
#include "tests/support/test_support.h"

namespace container {

// Runs `expression` (Python, over the bytes `src` and the module zlib) on
// `input` and answers the bytes it gives; "<python failed>" with the error
// text when it fails.
inline std::string python(const qbtest::TempDir& dir, const std::string& expression,
                          const std::string& input) {
    const std::string in = dir.File("python.in");
    qbtest::write_file(in, input);
    const std::string script = dir.File("python.py");
    qbtest::write_file(script,
                       "import sys, zlib\nsrc = open(sys.argv[1], 'rb').read()\n"
                       "sys.stdout.write((" +
                           expression + ").hex())\n");
    const std::string hex = qbtest::run_command("python3 " + script + " " + in);
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int byte = std::stoi(hex.substr(i, 2), nullptr, 16);
        out += static_cast<char>(byte);
    }
    if (hex.size() % 2 != 0 || hex.find_first_not_of("0123456789abcdef") != std::string::npos) {
        return "<python failed> " + hex;
    }
    return out;
}

// zlib.compress of the bytes (level 6: another level than the writer's).
inline std::string zlib_compress(const qbtest::TempDir& dir, const std::string& bytes) {
    return python(dir, "zlib.compress(src, 6)", bytes);
}

// The inflated stream, checked to end exactly at the end of the bytes.
inline std::string zlib_inflate(const qbtest::TempDir& dir, const std::string& stream) {
    return python(dir,
                  "(lambda d: (lambda out: out if d.eof and not d.unused_data else b'<bad>')"
                  "(d.decompress(src)))(zlib.decompressobj())",
                  stream);
}

inline std::string sha1(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha1(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), size);
}

inline std::string big_endian64(uint64_t value) {
    std::string out(8, '\0');
    for (int i = 7; i >= 0; --i) {
        out[static_cast<size_t>(i)] = static_cast<char>(value & 0xff);
        value >>= 8;
    }
    return out;
}

inline uint64_t read_big_endian64(const std::string& bytes, size_t at) {
    uint64_t value = 0;
    for (size_t i = 0; i < 8; ++i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

// Blowfish in the file's block order, the last block filled with zeros.
inline std::string blowfish(const std::string& password, const std::string& plain,
                            bool encrypt = true) {
    Blowfish cipher;
    cipher.Initialize(reinterpret_cast<const unsigned char*>(password.data()),
                      static_cast<int>(password.size()));
    std::string out(static_cast<size_t>(Blowfish::GetOutputLength(static_cast<int>(plain.size()))),
                    '\0');
    std::string in = plain;
    in.resize(out.size(), '\0');
    auto* from = reinterpret_cast<const unsigned char*>(in.data());
    auto* to = reinterpret_cast<unsigned char*>(out.data());
    if (encrypt) {
        cipher.Encrypt(from, to, static_cast<int>(in.size()));
    } else {
        cipher.Decrypt(from, to, static_cast<int>(in.size()));
    }
    return out;
}

// A ".qbz" file: header by hand around `stream`, with `size` in its size
// field.
inline std::string qbz_file(const std::string& stream, uint64_t size,
                            const std::string& tag = "zlib1",
                            const std::string& reserved = std::string(8, '\0')) {
    return "QUILLBOX" + tag + reserved + big_endian64(size) + stream;
}

// A ".qbe" file of `version` around the HTML text `html`, whose zlib stream
// (Python's) is `stream`: versions 2 and 3 encrypt the stream, version 1 the
// text itself.
inline std::string qbe_file(int version, const std::string& password, const std::string& html,
                            const std::string& stream, const std::string& salt = "\x01\x02\x03\x04",
                            const std::string& reserved = "RESERVED") {
    std::string out = "QUILLBOX";
    if (version == 3) {
        out += "enc3" + salt + sha1(password + salt);
    } else if (version == 2) {
        out += "enc2" + sha1(password);
    } else {
        out += sha1(password);
    }
    out += reserved;
    if (version >= 2) {
        out += big_endian64(stream.size());
    }
    return out + blowfish(password, version >= 2 ? stream : html);
}

// The standard formats in the registry for one test, as the server enters
// them at its start-up; taken out again afterwards.
struct Registration {
    Registration() { register_document_formats(); }
    ~Registration() {
        for (int code : {kFormatHtmlPage, kFormatHtmlDocument, kFormatEncHtml, kFormatZlibHtml,
                         kFormatSqlite, kFormatSqliteEnc}) {
            FormatRegistry::Instance().Register(code, nullptr);
        }
    }
};

}  // namespace container
