#include "document/format_io_base.h"

#include <glib.h>

#include "document/pix_info.h"
#include "foundation/progress.h"

// GetFileSize and GetEstimatedSize read the document and live in
// format_io_estimates.cpp, above the document; this file knows the format
// interface alone.

void FormatIO_Base::ApplySettings(const FormatSettings& settings) {
    plain_mode = settings.plain_mode;
    alternative_type = settings.alternative_type;
    export_mode = settings.export_mode;
    link_warning = settings.link_warning;
}

void FormatIO_Base::MeasurePicture(GdkPixbuf* pixbuf, int& png_size, int& jpeg_size) {
    png_size = -1;
    jpeg_size = -1;
    if (!pixbuf) {
        return;
    }
    PixInfo temp;  // borrows the pixbuf; a bare PixInfo takes no reference
    temp.pixbuf = pixbuf;
    char* buffer = nullptr;
    size_t size = 0;
    if (temp.SaveToBuffer(&buffer, &size, "png")) {
        png_size = size > INT32_MAX ? INT32_MAX : static_cast<int>(size);
        g_free(buffer);
    }
    buffer = nullptr;
    if (temp.SaveToBuffer(&buffer, &size, "jpeg")) {
        jpeg_size = size > INT32_MAX ? INT32_MAX : static_cast<int>(size);
        g_free(buffer);
    }
}

void FormatIO_Base::PumpEvents(int count) {
    pump_events(count);
}
