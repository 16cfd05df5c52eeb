// FormatIO_Base's defaults that read the document: the size of its file and
// an estimate of what a save writes. They stand apart from
// format_io_base.cpp so that the format interface does not depend on
// NoteDocument, which holds a format object.

#include "document/format_io_base.h"
#include "document/note_document.h"
#include "document/pix_info.h"
#include "foundation/file64.h"

int64_t FormatIO_Base::GetFileSize() {
    if (!document || document->path.empty()) {
        return -1;
    }
    return File64::GetFileSize(document->path);
}

int64_t FormatIO_Base::GetEstimatedSize() {
    if (!document) {
        return -1;
    }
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
