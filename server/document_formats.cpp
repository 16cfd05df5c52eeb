#include "server/document_formats.h"

#include <new>

#include "document/db/format_io_sqlite.h"
#include "document/db/format_io_sqlite_enc.h"
#include "document/format_registry.h"
#include "document/html/format_io_enc_html.h"
#include "document/html/format_io_html.h"
#include "document/html/format_io_zlib_html.h"
#include "document/note_document.h"

FormatIO_Base* create_format_html() {
    return new (std::nothrow) FormatIO_HTML();
}

FormatIO_Base* create_format_enc_html() {
    return new (std::nothrow) FormatIO_EncHTML();
}

FormatIO_Base* create_format_zlib_html() {
    return new (std::nothrow) FormatIO_ZlibHTML();
}

FormatIO_Base* create_format_sqlite() {
    return new (std::nothrow) FormatIO_Sqlite();
}

FormatIO_Base* create_format_sqlite_enc() {
    return new (std::nothrow) FormatIO_SqliteEnc();
}

void register_document_formats() {
    FormatRegistry& registry = FormatRegistry::Instance();
    registry.Register(kFormatHtmlPage, create_format_html);
    registry.Register(kFormatHtmlDocument, create_format_html);
    registry.Register(kFormatEncHtml, create_format_enc_html);
    registry.Register(kFormatZlibHtml, create_format_zlib_html);
    registry.Register(kFormatSqlite, create_format_sqlite);
    registry.Register(kFormatSqliteEnc, create_format_sqlite_enc);
}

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
