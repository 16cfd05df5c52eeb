#include "document/format_io_base.h"

#include <glib.h>

#include "document/note_document.h"
#include "document/pix_info.h"
#include "foundation/file64.h"
#include "foundation/progress.h"

int64_t FormatIO_Base::GetFileSize() {
    if (!document || document->path.empty())
        return -1;
    return File64::GetFileSize(document->path);
}

int64_t FormatIO_Base::GetEstimatedSize() {
    if (!document)
        return -1;
    // The factor 3/2 covers base64 and its line breaks, 30 the markup around
    // an embedded item.
    int64_t total = 2000;
    for (const NoteNode& note : document->notes) {
        const RichText& rt = note.rich_text;
        total += static_cast<int64_t>(rt.GetText().size());
        total += 15 * static_cast<int64_t>(rt.formatting.GetCount());
        for (const AttachmentInfo& att : note.attachments) {
            total += static_cast<int64_t>(att.title.size()) +
                     static_cast<int64_t>(att.size) * 3 / 2 + 30;
        }
        for (const PixInfo& pic : rt.pictures) {
            int png = -1;
            int jpeg = -1;
            MeasurePicture(pic.pixbuf, png, jpeg);
            const int64_t encoded = pic.png ? png : jpeg;
            total += static_cast<int64_t>(pic.title.size()) + encoded * 3 / 2 + 30;
        }
        for (const LinkInfo& link : rt.links) {
            total += static_cast<int64_t>(link.url.size() + link.note_id.size());
        }
    }
    return total;
}

void FormatIO_Base::MeasurePicture(GdkPixbuf* pixbuf, int& png_size, int& jpeg_size) {
    png_size = -1;
    jpeg_size = -1;
    if (!pixbuf)
        return;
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
