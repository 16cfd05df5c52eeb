/*
 * Reads and writes the header in front of an encrypted document's body and supplies the cipher
 * stage for the body itself. ReadFileHeader finds the version from the tag, compares the stored
 * password check with one from MakeCheck, then takes the reserved bytes and any stream length.
 * WriteFileHeader puts out the same fields in the same order, so the two and GetLayout must change
 * together. Both checks and the cipher use password_, which has to be set before a load or save.
 */
#include "document/html/format_io_enc_html.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

#include "document/io/io_layer_enc.h"
#include "document/io/io_process.h"
#include "foundation/debug_log.h"
#include "foundation/file64.h"
#include "foundation/sha1.h"

namespace {

constexpr int kTagSize = 4;
constexpr int kSaltSize = 4;
constexpr int kCheckSize = 20;

const char* tag_of(int version) {
    return version == 3 ? "enc3" : "enc2";
}

}  // namespace

// Wipes the password bytes before the string frees its memory; OPENSSL_cleanse is not optimised
// away as a plain memset could be.
FormatIO_EncHTML::~FormatIO_EncHTML() {
    OPENSSL_cleanse(password_.data(), password_.size());
}

void FormatIO_EncHTML::SetPassword(const std::string& password) {
    // The old bytes are wiped first, because the assignment may free the old buffer or overwrite
    // only part of it.
    OPENSSL_cleanse(password_.data(), password_.size());
    password_ = password;
}

void FormatIO_EncHTML::ApplySettings(const FormatSettings& settings) {
    FormatIO_HTMLContainer::ApplySettings(settings);
    if (settings.password) {
        SetPassword(*settings.password);
    }
}

// Each offset is the previous one plus that field's size: for version 3, tag 8 + 4 = salt 12, + 4
// = check 16, + 20 = reserved 36, + 8 = size 44, + 8 = body 52.
FormatIO_EncHTML::Layout FormatIO_EncHTML::GetLayout(int version) {
    switch (version) {
        case 3:
            return {8, 12, 16, 36, 44, 52};
        case 2:
            return {8, -1, 12, 32, 40, 48};
        default:
            return {-1, -1, 8, 28, -1, 36};
    }
}

int FormatIO_EncHTML::CheckLoad() const {
    return password_.empty() ? kLoadBadPassword : kLoadOk;
}

int FormatIO_EncHTML::CheckSave() const {
    return password_.empty() ? kSaveNoFile : kSaveOk;
}

void FormatIO_EncHTML::MakeCheck(const unsigned char* salt, unsigned char out[20]) const {
    Sha1Context sha;
    sha.Update(password_.data(), password_.size());
    if (salt) {
        sha.Update(salt, kSaltSize);
    }
    sha.Final();
    sha.GetHash(out);
}

void FormatIO_EncHTML::PushCipher(IOProcess& chain) {
    chain.Push(std::make_unique<IOLayerEnc>())->SetPassword(password_);
}

int FormatIO_EncHTML::ReadFileHeader(File64& file, BodyLayout& body, bool converting) {
    if (ReadSignature(file, converting) != kLoadOk) {
        return kLoadNotDocument;
    }
    char tag[kTagSize] = {};
    const int tag_read = ReadFull(file, tag, kTagSize);
    int version = 1;
    if (tag_read == kTagSize && std::memcmp(tag, "enc3", kTagSize) == 0) {
        version = 3;
    } else if (tag_read == kTagSize && std::memcmp(tag, "enc2", kTagSize) == 0) {
        // Without a tag, the four bytes just read belong to the version 1 password check, so the
        // file goes back to offset 8 to read them again.
        version = 2;
    } else if (file.Seek(sizeof kSignature) != static_cast<int64_t>(sizeof kSignature)) {
        return kLoadUnreadable;
    }
    // Set before the password is compared, so it holds the file's version even when the load then
    // fails.
    container_version_ = version;

    // A check or salt cut short reads as zero bytes: it does not match.
    unsigned char salt[kSaltSize] = {};
    unsigned char stored[kCheckSize] = {};
    if (version == 3) {
        ReadFull(file, salt, kSaltSize);
    }
    ReadFull(file, stored, kCheckSize);
    unsigned char expected[kCheckSize];
    MakeCheck(version == 3 ? salt : nullptr, expected);
    // CRYPTO_memcmp takes the same time wherever the bytes differ. A mismatch ends an ordinary
    // load, but a converting one only logs it and reads on.
    if (CRYPTO_memcmp(stored, expected, kCheckSize) != 0) {
        if (!converting) {
            debug_log(4, "Encrypted document: wrong password\n");
            return kLoadBadPassword;
        }
        debug_log(3, "Password hashes do not match\n");
    }

    if (ReadFull(file, reserved_.data(), kReservedSize) != kReservedSize) {
        return kLoadNotDocument;
    }
    body.zlib = version >= 2;
    // Stays -1 for version 1, which stores no length. There the body must be whole 8-byte blocks:
    // a 100-byte file leaves 100 - 36 = 64 and passes, a 101-byte one is refused.
    body.stream_size = -1;
    if (version >= 2) {
        unsigned char size[8];
        if (ReadFull(file, size, sizeof size) != sizeof size) {
            return kLoadNotDocument;
        }
        body.stream_size = ReadStreamSize(size);
    } else if ((file.GetSize() - file.Tell()) % 8 != 0) {
        // The cipher writes whole blocks: a body that ends inside one was cut.
        debug_log(3, "Encrypted document: the body ends inside a cipher block\n");
        return kLoadNotDocument;
    }
    return kLoadOk;
}

bool FormatIO_EncHTML::WriteFileHeader(File64& file, int64_t& size_offset) {
    const int version = SaveVersion();
    if (file.Write(kSignature, sizeof kSignature) != sizeof kSignature) {
        debug_log(4, "Failed to write header (app)\n");
        return false;
    }
    if (version >= 2 && file.Write(tag_of(version), kTagSize) != kTagSize) {
        debug_log(4, "Failed to write header (type)\n");
        return false;
    }
    unsigned char salt[kSaltSize] = {};
    if (version == 3) {
        // From the system's cryptographic generator; the C library's
        // generator is neither drawn from nor reseeded.
        if (RAND_bytes(salt, kSaltSize) != 1 || file.Write(salt, kSaltSize) != kSaltSize) {
            debug_log(4, "Failed to write header (salt)\n");
            return false;
        }
    }
    unsigned char check[kCheckSize];
    MakeCheck(version == 3 ? salt : nullptr, check);
    if (file.Write(check, kCheckSize) != kCheckSize) {
        debug_log(4, "Failed to write hash\n");
        return false;
    }
    // These are the bytes ReadFileHeader put into reserved_, so a loaded file's field survives the
    // save.
    if (file.Write(reserved_.data(), kReservedSize) != kReservedSize) {
        debug_log(4, "Failed to write header (size)\n");
        return false;
    }
    size_offset = -1;
    if (version >= 2) {
        // Zeros hold the place of the length, which is unknown until the body is written.
        // size_offset tells the caller where it goes: 44 for version 3, 40 for version 2, and -1
        // when there is none.
        static const unsigned char kZeroSize[8] = {};
        if (file.Write(kZeroSize, sizeof kZeroSize) != sizeof kZeroSize) {
            debug_log(4, "Failed to write header (stream size)\n");
            return false;
        }
        size_offset = GetLayout(version).size;
    }
    return true;
}
