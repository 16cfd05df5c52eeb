#include "document/pix_info.h"

#include <cstring>

#include "foundation/debug_log.h"

namespace {

// PNG pictures are written with zlib's best compression.
constexpr const char kPngCompression[] = "9";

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

// size-prepared handler: a picture too large (or of no size) is stopped
// before the loader allocates its pixels; a size of 0 x 0 makes the loader
// fail the load.
void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer refused) {
    if (width <= 0 || height <= 0 || width > kMaxPictureSide || height > kMaxPictureSide) {
        *static_cast<bool*>(refused) = true;
        gdk_pixbuf_loader_set_size(loader, 0, 0);
    }
}

// Closes (ignoring the result) and releases a loader that failed.
void drop_loader(GdkPixbufLoader* loader) {
    gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
}

}  // namespace

GdkPixbuf* PixInfo::LoadFromBuffer(const void* bytes, size_t size, int width, int height) {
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
    bool refused = false;
    g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &refused);

    if (!gdk_pixbuf_loader_write(loader, data, size, &error)) {
        if (refused) {
            debug_log(2, "Pix loader: picture larger than %d pixels on a side refused\n",
                      kMaxPictureSide);
        } else if (error) {
            debug_log(2, "%s\n", error->message);
        } else {
            debug_log(2, "Pix loader error!\n");
        }
        if (error) {
            g_error_free(error);
        }
        drop_loader(loader);
        return nullptr;
    }
    if (!gdk_pixbuf_loader_close(loader, &error)) {
        if (refused) {
            debug_log(2, "Pix loader: picture larger than %d pixels on a side refused\n",
                      kMaxPictureSide);
        } else if (error) {
            debug_log(2, "Parsing: %s\n", error->message);
        } else {
            debug_log(2, "Pix loader failed parsing data!\n");
        }
        if (error) {
            g_error_free(error);
        }
        g_object_unref(loader);
        return nullptr;
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (!pixbuf || refused) {
        debug_log(2, "Pix loader error getting data!\n");
        g_object_unref(loader);
        return nullptr;
    }
    g_object_ref(pixbuf);

    if (width > 0) {
        GdkPixbuf* scaled = nullptr;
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
        decoded = LoadFromBuffer(bytes.data(), bytes.size(), -1, -1);
        if (!decoded) {
            debug_log(2, "PixInfo::SaveToBuffer invalid image (buffer=%d bytes)\n",
                      static_cast<int>(bytes.size()));
            return false;
        }
        source = decoded;
    }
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
        g_free(out);
        return false;
    }
    *buffer = out;
    *size = out_size;
    return true;
}
