#include "server/document_formats.h"

#include "document/db/document_hardening.h"
#include "document/db/format_io_sqlite.h"
#include "document/note_document.h"

namespace {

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
    return format != nullptr ? document_connection_memory(format->Database()) : 0;
}
