// Temporary: the reader half lands with its own branch.
#include "document/html/format_io_html.h"

FormatIO_HTML::FormatIO_HTML() = default;
FormatIO_HTML::~FormatIO_HTML() = default;
int FormatIO_HTML::Load(const std::string&, NoteDocument*, int) {
    return kLoadFailed;
}
void FormatIO_HTML::OnTagBegin(const std::string&, const std::string&, bool) {}
void FormatIO_HTML::OnTagEnd(const std::string&) {}
void FormatIO_HTML::OnComment(std::string&) {}
void FormatIO_HTML::OnText(std::string&) {}
