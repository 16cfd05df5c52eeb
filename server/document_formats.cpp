#include "server/document_formats.h"

#include "document/db/format_io_sqlite.h"
#include "document/note_document.h"

namespace {

FormatIO_Sqlite* database_format(NoteDocument& doc) {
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
