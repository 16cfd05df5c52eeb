// Fuzz target of the ".qbe" loader, password "fuzz". An input that starts
// with "Q" is the file itself (header parsing and all). Any other input is a
// choice byte and a body in the clear: the target enciphers it and puts it
// behind a well-formed header with the right password check, of the version
// and with the size field that the choice byte picks, so that mutations get
// past the password check and reach inflate and the reader.

#include <cstddef>
#include <cstdint>
#include <string>

#include "document/html/format_io_enc_html.h"
#include "document/io/blowfish.h"
#include "foundation/sha1.h"
#include "html_container_fuzz.h"

namespace {

constexpr char kPassword[] = "fuzz";

std::string sha1(const std::string& bytes) {
    Sha1Context sha;
    sha.Update(bytes.data(), bytes.size());
    sha.Final();
    unsigned char digest[20];
    sha.GetHash(digest);
    return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

std::string encipher(std::string plain) {
    static Blowfish* cipher = [] {
        auto* c = new Blowfish;
        c->Initialize(reinterpret_cast<const unsigned char*>(kPassword), 4);
        return c;
    }();
    plain.resize(static_cast<size_t>(Blowfish::GetOutputLength(static_cast<int>(plain.size()))));
    auto* bytes = reinterpret_cast<unsigned char*>(plain.data());
    cipher->Encrypt(bytes, bytes, static_cast<int>(plain.size()));
    return plain;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string file(reinterpret_cast<const char*>(data), size);
    if (size > 0 && data[0] != 'Q') {
        const int version = 1 + data[0] % 3;
        const std::string body = file.substr(1);
        const std::string salt = "salt";
        file = "QUILLBOX";
        if (version == 3) {
            file += "enc3" + salt + sha1(kPassword + salt);
        } else if (version == 2) {
            file += "enc2" + sha1(kPassword);
        } else {
            file += sha1(kPassword);
        }
        file += std::string(8, '\0');
        if (version >= 2) {
            file +=
                containerfuzz::big_endian64(containerfuzz::size_field(data[0] / 3, body.size()));
        }
        file += encipher(body);
    }
    containerfuzz::load_both_ways<FormatIO_EncHTML>(containerfuzz::as_file(file), kPassword,
                                                    containerfuzz::budget_bytes(data, size));
    return 0;
}
