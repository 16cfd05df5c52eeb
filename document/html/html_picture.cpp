// The markup of one picture: inline base64 data in documents and note texts,
// or a picture file in the export folder when an export writes files.

#include <glib.h>

#include <algorithm>
#include <cstdio>

#include "document/html/export_file_names.h"
#include "document/html/format_io_html.h"
#include "document/html/html_markup.h"
#include "document/note_document.h"
#include "document/pix_info.h"
#include "foundation/base64.h"
#include "foundation/debug_log.h"
#include "foundation/file64.h"
#include "foundation/safe_file.h"

namespace {

// Picture files of an export: readable by everyone, writable by their owner.
constexpr int kPictureFileMode = 0644;

// The picture as an image file: its stored bytes, or else its pixbuf encoded
// as PNG (compression 9) or JPEG into `encoded`. Empty when neither gives
// bytes.
const std::string& picture_bytes(const PixInfo& picture, std::string& encoded) {
    // The returned reference points into either `picture` or `encoded`, so both must outlive its
    // use. Stored bytes are passed on without a copy or a second encoding.
    if (!picture.bytes.empty()) {
        return picture.bytes;
    }
    encoded.clear();
    char* buffer = nullptr;
    size_t size = 0;
    if (picture.SaveToBuffer(&buffer, &size, nullptr)) {
        // Copied by length because image data may contain zero bytes; the buffer itself is glib's
        // to free.
        encoded.assign(buffer, size);
        g_free(buffer);
    }
    return encoded;
}

}  // namespace

void FormatIO_HTML::PictureToHtml(std::string note_id, const PixInfo& picture, std::string& out,
                                  bool export_mode) {
    // The ID serves only to build a fallback file name below, where a slash would split the path.
    note_id.erase(std::remove(note_id.begin(), note_id.end(), '/'), note_id.end());

    if (export_mode && (attachment_files_ || frameset_)) {
        // Titled pictures count too, so numbers can skip: an untitled PNG that comes second is
        // named Image_0002.png.
        ++picture_counter_;
        const std::string folder = export_folder_path_ + (frameset_ ? "notes/img/" : "img/");
        const char* extension = picture.png ? "png" : "jpg";
        char numbered[64];
        std::string name = safe_export_file_name(picture.title);
        if (name.empty()) {
            snprintf(numbered, sizeof numbered, "Image_%04d.%s", picture_counter_, extension);
            name = numbered;
        }
        // A taken name gives way to one built from the note ID, such as Image_<id>_0001.jpg, then
        // _0002, until one is free. If all 41 exist, the last stays and meets the overwrite
        // question below.
        if (File64::Exists(folder + name)) {
            const std::string id = safe_export_file_name(note_id);
            for (int n = 1; n <= 41; ++n) {
                snprintf(numbered, sizeof numbered, "_%04d.%s", n, extension);
                name = safe_export_file_name("Image_" + id + numbered);
                if (!File64::Exists(folder + name)) {
                    break;
                }
            }
        }
        const std::string path = folder + name;
        bool write = true;
        // One yes holds for later pictures; a no is asked again at the next clash. Without a
        // document nobody can be asked, so the existing file stays.
        if (File64::Exists(path) && !overwrite_confirmed_) {
            write = document && document->controller->ConfirmOverwrite(path);
            overwrite_confirmed_ = write;
        }
        if (write) {
            std::string encoded;
            const std::string& bytes = picture_bytes(picture, encoded);
            if (bytes.empty() || !write_file_safely(path, bytes, kPictureFileMode)) {
                debug_log(4, "Failed to save an image to file\n");
            }
        }
        out += "<img alt=\"\" title=\"";
        out += escape_attribute_value(picture.title);
        out += "\" src=\"";
        // Frameset pictures lie in notes/img/, so their link is relative to notes/; otherwise it
        // starts with the export folder's name.
        if (!frameset_) {
            out += escape_attribute_value(export_folder_name_);
            out += "/";
        }
        out += "img/";
        out += escape_attribute_value(name);
        out += "\">";
        return;
    }

    std::string image;
    const std::string& bytes = picture_bytes(picture, image);
    if (bytes.empty()) {
        return;
    }
    std::string encoded;
    CBase64().Encode(bytes.data(), static_cast<int>(bytes.size()), false, encoded);
    out += "<img title=\"";
    out += escape_attribute_value(picture.title);
    // ParseImgTag searches for exactly these prefixes, src attribute included, so a change here
    // must be matched there.
    out += picture.png ? "\" src=\"data:image/png;base64," : "\" src=\"data:image/jpeg;base64,";
    out += encoded;
    out += "\">";
}
