#pragma once

// The HTML-based document format (".qbd"; ".html" and ".htm" pages as plain
// imports and as exports). One object serves one load or save; afterwards it
// keeps the document's file open under a shared lock.
//
// The class has two halves: the reader, whose handlers of the tokenizer's
// events build notes, and the writer, which writes the document layout, the
// note texts and the HTML export. The encrypted and compressed formats derive
// from it and feed or write their own byte-stream chains.

#include <map>
#include <string>

#include "document/format_io_base.h"
#include "document/html/html_parser.h"

class FormatIO_HTML : public HTMLParser, public FormatIO_Base {
  public:
    FormatIO_HTML();
    ~FormatIO_HTML() override;

    // ---- Reader: operations ----


    // ---- Writer: operations ----


  protected:
    // ---- Reader: state ----


    // ---- Writer: state ----


};
