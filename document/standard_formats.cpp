/*
 * Pairs each format code with a function that makes an object of that format, and hands the pairs
 * to the process-wide registry. The registry is given the functions themselves, so registering
 * needs no format object beforehand.
 */
#include "document/standard_formats.h"

#include <new>

#include "document/db/format_io_sqlite.h"
#include "document/db/format_io_sqlite_enc.h"
#include "document/format_registry.h"
#include "document/html/format_io_enc_html.h"
#include "document/html/format_io_html.h"
#include "document/html/format_io_zlib_html.h"

std::unique_ptr<FormatIO_Base> create_format_html() {
    // With nothrow, a failed allocation of the object gives null instead of std::bad_alloc; an
    // exception from the constructor would still pass through.
    return std::unique_ptr<FormatIO_Base>(new (std::nothrow) FormatIO_HTML());
}

std::unique_ptr<FormatIO_Base> create_format_enc_html() {
    return std::unique_ptr<FormatIO_Base>(new (std::nothrow) FormatIO_EncHTML());
}

std::unique_ptr<FormatIO_Base> create_format_zlib_html() {
    return std::unique_ptr<FormatIO_Base>(new (std::nothrow) FormatIO_ZlibHTML());
}

std::unique_ptr<FormatIO_Base> create_format_sqlite() {
    return FormatIO_Sqlite::Create();
}

std::unique_ptr<FormatIO_Base> create_format_sqlite_enc() {
    return FormatIO_SqliteEnc::Create();
}

void register_document_formats() {
    FormatRegistry& registry = FormatRegistry::Instance();
    registry.Register(kFormatHtmlPage, create_format_html);
    // The creator takes no argument, so it cannot tell which of the two HTML codes it serves.
    registry.Register(kFormatHtmlDocument, create_format_html);
    registry.Register(kFormatEncHtml, create_format_enc_html);
    registry.Register(kFormatZlibHtml, create_format_zlib_html);
    registry.Register(kFormatSqlite, create_format_sqlite);
    registry.Register(kFormatSqliteEnc, create_format_sqlite_enc);
    install_note_html_renderer();
}
