#include "document/html/format_io_html.h"

#include "document/html/html_tag_table.h"

FormatIO_HTML::FormatIO_HTML() {
    // The tag table is built by the first reader, before any read can look
    // a name up.
    html_tag_code(std::string());
}

// The kept file unlocks and closes itself.
FormatIO_HTML::~FormatIO_HTML() = default;
