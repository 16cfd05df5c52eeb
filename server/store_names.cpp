/*
 * Makes and checks the names of stored files by their characters alone, without looking at the
 * disk. The random base comes from make_temp_file_path and the extension from the document's name.
 * One extension check serves both taking and recognizing, so an extension that was taken is
 * accepted again later.
 */
#include "server/store_names.h"

#include <openssl/rand.h>

#include "foundation/hex.h"

namespace {

bool is_lower_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// "." and 1 to kMaxStoredExtension letters or digits.
bool is_valid_extension(const std::string& ext) {
    // Both limits count the dot: "." alone is refused, and 11 characters with the dot is the
    // longest.
    if (ext.size() < 2 || ext.size() > kMaxStoredExtension + 1 || ext[0] != '.') {
        return false;
    }
    for (size_t i = 1; i < ext.size(); ++i) {
        if (!is_ascii_alnum(ext[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string make_temp_file_path(const std::string& temp_dir) {
    // Each byte becomes two hexadecimal characters, hence half the name's length.
    unsigned char bytes[kStoreNameLength / 2];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        return "";
    }
    std::string path = temp_dir;
    if (path.empty() || (path.back() != '/' && path.back() != '\\')) {
        path.push_back('/');
    }
    return path + bytes_to_hex(bytes, sizeof bytes);
}

bool is_store_base_name(const std::string& name) {
    if (name.size() != kStoreNameLength) {
        return false;
    }
    for (char c : name) {
        if (!is_lower_hex(c)) {
            return false;
        }
    }
    return true;
}

std::string stored_file_extension(const std::string& document_name) {
    size_t start = document_name.find_last_of("/\\");
    start = start == std::string::npos ? 0 : start + 1;
    size_t dot = document_name.rfind('.');
    // In "a.b/readme" the last dot is at 1 and the last component starts at 4, so the dot belongs
    // to a folder and there is no extension.
    if (dot == std::string::npos || dot < start) {
        return "";
    }
    std::string ext = document_name.substr(dot);
    return is_valid_extension(ext) ? ext : "";
}

bool is_stored_file_name(const std::string& file) {
    if (file.size() < kStoreNameLength || !is_store_base_name(file.substr(0, kStoreNameLength))) {
        return false;
    }
    return file.size() == kStoreNameLength || is_valid_extension(file.substr(kStoreNameLength));
}
