#pragma once

// Helpers of the HTML reader's tests: documents in the file layout, written
// by hand, and reads of them.

#include <string>

#include "document/html/format_io_html.h"
#include "document/note_document.h"
#include "foundation/base64.h"
#include "tests/support/test_support.h"

namespace htmltest {

// The head and body of a document file of this system around `body`.
inline std::string qbd(const std::string& body) {
    return "<!DOCTYPE Quillbox-File>\n<HTML>\n<HEAD>\n"
           "<meta content=\"text/html;charset=UTF-8\" http-equiv=\"Content-Type\">\n"
           "<meta name=\"generator\" content=\"Quillbox Pro 4.3.4\">\n"
           "<meta name=\"format_version\" content=\"4.1.5\">\n"
           "</HEAD>\n<BODY>\n" +
           body + "</BODY>\n</HTML>\n";
}

// One top-level note with its text, in the file layout.
inline std::string note(const std::string& id, const std::string& title, const std::string& text) {
    return "<DL>\n<DT><A name=\"" + id + "\"></A>" + title + "</DT>\n<DD>\n" + text +
           "\n</DD>\n</DL>\n";
}

inline std::string base64(const std::string& bytes) {
    std::string out;
    CBase64().Encode(bytes.data(), static_cast<int>(bytes.size()), false, out);
    return out;
}

// Reads `html` from a string into `doc`.
inline int read_text(NoteDocument& doc, const std::string& html, bool plain = false) {
    FormatIO_HTML reader;
    reader.plain_mode = plain;
    return reader.LoadFromString(html, &doc);
}

// Writes `html` to a file in `dir` and loads it into `doc`.
inline int read_file(NoteDocument& doc, const qbtest::TempDir& dir, const std::string& html,
                     const std::string& name = "doc.qbd", bool plain = false) {
    const std::string path = dir.File(name);
    qbtest::write_file(path, html);
    FormatIO_HTML reader;
    reader.plain_mode = plain;
    return reader.Load(path, &doc, -1);
}

}  // namespace htmltest
