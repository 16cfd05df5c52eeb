/*
 * Finds the SQLite format object behind a document and passes questions about its storage to it; a
 * document in another format gets false, zero or no action. The cut-off mark and the read failure
 * are kept by that format object, so a caller clears them before the work it wants to judge and
 * asks afterwards.
 */
#include "server/document_formats.h"

#include <initializer_list>
#include <utility>
#include <vector>

#include "document/db/document_hardening.h"
#include "document/db/format_io_sqlite.h"
#include "document/note_document.h"

namespace {

// The cast gives null for another format and also when there is no format object, so each caller
// tests the result before use.
FormatIO_Sqlite* database_format(const NoteDocument& doc) {
    return dynamic_cast<FormatIO_Sqlite*>(doc.GetFormatIO());
}

}  // namespace

void clear_work_cut_off(NoteDocument& doc) {
    if (FormatIO_Sqlite* format = database_format(doc)) {
        format->WorkBound().ClearTripped();
    }
}

bool work_cut_off(NoteDocument& doc) {
    FormatIO_Sqlite* format = database_format(doc);
    return format != nullptr && format->WorkBound().Tripped();
}

void clear_read_failure(NoteDocument& doc) {
    if (FormatIO_Sqlite* format = database_format(doc)) {
        format->ClearReadFailure();
    }
}

int read_failure(NoteDocument& doc) {
    FormatIO_Sqlite* format = database_format(doc);
    return format != nullptr ? format->ReadFailure() : 0;
}

int64_t database_connection_memory(const NoteDocument& doc) {
    FormatIO_Sqlite* format = database_format(doc);
    return format != nullptr
               ? document_connection_memory(format->Database()) + format->MeasuredBytes()
               : 0;
}

bool measure_stored_content(const NoteDocument& doc, const std::string& note_id,
                            StoredContentSize& size) {
    FormatIO_Sqlite* format = database_format(doc);
    return format != nullptr && format->MeasureStoredContent(note_id, size);
}

void release_fetched_note(NoteDocument& doc, int index) {
    if (doc.GetDynamicFormat() == nullptr || !doc.IsValidIdx(index)) {
        return;
    }
    // Remains -1 if ResolveClone sets no source, and the index test in the loop then skips it. If
    // source equals index, the second pass only swaps empty objects again.
    int source = -1;
    doc.ResolveClone(index, &source);
    for (const int i : {index, source}) {
        if (doc.IsValidIdx(i)) {
            // Swapped with fresh objects, not emptied: an emptied string or
            // list keeps its buffer.
            NoteNode& note = doc.notes[static_cast<size_t>(i)];
            RichText text;
            std::swap(note.rich_text, text);
            LinkInfo title_link;
            std::swap(note.title_link, title_link);
            std::vector<AttachmentInfo>().swap(note.attachments);
        }
    }
}
