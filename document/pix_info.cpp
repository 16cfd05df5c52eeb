/*
 * Turns PNG or JPEG bytes into a pixbuf and a picture back into encoded bytes. Loading checks the
 * signature, opens a loader for just that type and feeds it the whole buffer. The size-prepared
 * handler runs while the loader works and leaves its verdict in a SizeCheck on the loading
 * function's stack, which the failure log and the final check then read. Saving uses the pixbuf at
 * hand or decodes a temporary one.
 */
#include "document/pix_info.h"

#include <cstring>

#include "foundation/debug_log.h"

namespace {

// PNG pictures are written with zlib's best compression.
constexpr const char kPngCompression[] = "9";

// The size is tested before each memcmp, so a buffer shorter than a signature is not read past its
// end. The result is the type name the loader is created with.
const char* image_type_of(const unsigned char* bytes, size_t size) {
    static const unsigned char kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    static const unsigned char kJpeg[] = {0xFF, 0xD8, 0xFF};
    if (size >= sizeof(kPng) && memcmp(bytes, kPng, sizeof(kPng)) == 0) {
        return "png";
    }
    if (size >= sizeof(kJpeg) && memcmp(bytes, kJpeg, sizeof(kJpeg)) == 0) {
        return "jpeg";
    }
    return nullptr;
}

// What the size-prepared handler decides on.
struct SizeCheck {
    const PixInfo::DecodeCheck* may_decode = nullptr;
    bool refused = false;      // too large on a side, or of no size
    bool over_budget = false;  // refused by may_decode
};

// size-prepared handler: a picture too large (or of no size), or one whose
// pixels the caller cannot take, is stopped before the loader allocates its
// pixels; a size of 0 x 0 makes the loader fail the load.
void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
    auto* check = static_cast<SizeCheck*>(data);
    // The side limit is tested first, so may_decode is asked for at most 4 x 16384 x 16384 =
    // 1,073,741,824 bytes, computed in 64 bits. An empty may_decode sets no budget.
    if (width <= 0 || height <= 0 || width > kMaxPictureSide || height > kMaxPictureSide) {
        check->refused = true;
    } else if (*check->may_decode && !(*check->may_decode)(int64_t{4} * width * height)) {
        check->over_budget = true;
    } else {
        return;
    }
    gdk_pixbuf_loader_set_size(loader, 0, 0);
}

// Logs why a decode failed (a refusal, else the loader's error after
// |prefix|, else |fallback|) and frees the error.
void log_failure(const SizeCheck& check, GError* error, const char* prefix, const char* fallback) {
    // Refusals are tested first because the 0 x 0 size makes the loader fail with an error of its
    // own, which would hide the real reason.
    if (check.refused) {
        debug_log(2, "Pix loader: picture larger than %d pixels on a side refused\n",
                  kMaxPictureSide);
    } else if (check.over_budget) {
        debug_log(2, "Pix loader: no memory left for the picture's pixels\n");
    } else if (error) {
        debug_log(2, "%s%s\n", prefix, error->message);
    } else {
        debug_log(2, "%s", fallback);
    }
    if (error) {
        g_error_free(error);
    }
}

// Closes (ignoring the result) and releases a loader that failed.
void drop_loader(GdkPixbufLoader* loader) {
    // GDK-PixBuf expects a loader to be closed before its last reference goes, even after a failed
    // write.
    gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
}

}  // namespace

GdkPixbuf* PixInfo::LoadFromBuffer(const void* bytes, size_t size, int width, int height) {
    return LoadFromBuffer(bytes, size, width, height, DecodeCheck());
}

GdkPixbuf* PixInfo::LoadFromBuffer(const void* bytes, size_t size, int width, int height,
                                   const DecodeCheck& may_decode) {
    if (size == 0 || !bytes) {
        return nullptr;
    }
    debug_log(6, "Load Pix from buffer (size=%d)\n", static_cast<int>(size));
    const auto* data = static_cast<const unsigned char*>(bytes);
    const char* type = image_type_of(data, size);
    if (!type) {
        debug_log(2, "Pix loader: not a PNG or JPEG picture\n");
        return nullptr;
    }
    GError* error = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, &error);
    if (!loader) {
        debug_log(2, "%s\n", error ? error->message : "Pix loader error!");
        if (error) {
            g_error_free(error);
        }
        return nullptr;
    }
    SizeCheck check;
    check.may_decode = &may_decode;
    g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &check);

    if (!gdk_pixbuf_loader_write(loader, data, size, &error)) {
        log_failure(check, error, "", "Pix loader error!\n");
        drop_loader(loader);
        return nullptr;
    }
    if (!gdk_pixbuf_loader_close(loader, &error)) {
        log_failure(check, error, "Parsing: ", "Pix loader failed parsing data!\n");
        // The loader is closed even when close reports an error, so releasing it is enough.
        g_object_unref(loader);
        return nullptr;
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (!pixbuf || check.refused || check.over_budget) {
        debug_log(2, "Pix loader error getting data!\n");
        g_object_unref(loader);
        return nullptr;
    }
    // The loader owns the pixbuf it returns. This reference keeps the pixbuf alive once the loader
    // is released, and it is the one handed to the caller.
    g_object_ref(pixbuf);

    if (width > 0) {
        GdkPixbuf* scaled = nullptr;
        // Scaling is best effort: with width 200 and height 0, or when no scaled copy can be made,
        // the picture is returned at its own size.
        if (height > 0 && width <= kMaxPictureSide && height <= kMaxPictureSide) {
            scaled = gdk_pixbuf_scale_simple(pixbuf, width, height, GDK_INTERP_BILINEAR);
        }
        if (scaled) {
            g_object_unref(pixbuf);
            pixbuf = scaled;
        } else {
            debug_log(3, "Failed to resize pix!\n");
        }
    }
    g_object_unref(loader);
    return pixbuf;
}

bool PixInfo::SaveToBuffer(char** buffer, size_t* size, const char* type) const {
    const char* type_name = type ? type : (png ? "png" : "jpeg");
    GdkPixbuf* source = pixbuf;
    GdkPixbuf* decoded = nullptr;
    if (!source) {
        // A width of -1 asks for no scaling. The temporary pixbuf never enters PixMemoryManager,
        // so it is released directly with g_object_unref once encoded.
        decoded = LoadFromBuffer(bytes.data(), bytes.size(), -1, -1);
        if (!decoded) {
            debug_log(2, "PixInfo::SaveToBuffer invalid image (buffer=%d bytes)\n",
                      static_cast<int>(bytes.size()));
            return false;
        }
        source = decoded;
    }
    // The compression option belongs to the PNG writer, so it is passed only for PNG output; a
    // null type follows the png flag.
    const bool as_png = type ? strcmp(type, "png") == 0 : png;
    GError* error = nullptr;
    gchar* out = nullptr;
    gsize out_size = 0;
    gboolean ok;
    if (as_png) {
        ok = gdk_pixbuf_save_to_buffer(source, &out, &out_size, type_name, &error, "compression",
                                       kPngCompression, nullptr);
    } else {
        ok = gdk_pixbuf_save_to_buffer(source, &out, &out_size, type_name, &error, nullptr);
    }
    if (decoded) {
        g_object_unref(decoded);
    }
    if (!ok) {
        debug_log(4, "Error: %s\n", error ? error->message : "unknown");
        if (error) {
            g_error_free(error);
        }
        // The caller's buffer and size are still untouched here, and g_free accepts a null
        // pointer.
        g_free(out);
        return false;
    }
    *buffer = out;
    *size = out_size;
    return true;
}
