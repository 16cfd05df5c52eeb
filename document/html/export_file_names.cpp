/*
 * Turns free text into a single file name and derives the folder name that goes with an export's
 * output path.
 */
#include "document/html/export_file_names.h"

#include "foundation/paths.h"

std::string safe_export_file_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass unchanged, so UTF-8 characters stay whole.
        out += (u < 0x20 || u == 0x7F || c == '/' || c == '\\') ? '_' : c;
    }
    if (out.size() > kMaxExportFileName) {
        size_t cut = kMaxExportFileName;
        // Steps back over UTF-8 continuation bytes: with a three-byte character at bytes 199 to
        // 201, cut goes from 200 to 199 and the whole character is dropped.
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        out.resize(cut);
    }
    if (out == "." || out == "..") {
        out.clear();
    }
    return out;
}

std::string export_folder_name(const std::string& output_path) {
    std::string name = get_file_name(output_path.c_str());
    static constexpr std::string_view kPart = ".part";
    if (name.size() >= kPart.size() &&
        name.compare(name.size() - kPart.size(), kPart.size(), kPart) == 0) {
        name.resize(name.size() - kPart.size());
    }
    const size_t dot = name.rfind('.');
    // Only the last extension goes: "a.b.html" gives "a.b_files", and a name without a dot is kept
    // whole.
    if (dot != std::string::npos) {
        name.resize(dot);
    }
    return name + "_files";
}
