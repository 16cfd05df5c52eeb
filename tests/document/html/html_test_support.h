#pragma once

// Helpers of the HTML writer's tests: a writer that shows its protected
// state, notes and documents with content built in one expression, and the
// fixed head of a document file.

#include <string>
#include <vector>

#include "document/document_iterator.h"
#include "document/document_walk.h"
#include "document/html/format_io_html.h"
#include "document/note_document.h"
#include "tests/document/document_test_support.h"

namespace htmltest {

// The writer with its protected parts reachable.
class TestWriter : public FormatIO_HTML {
  public:
    using FormatIO_HTML::attachment_files_;
    using FormatIO_HTML::export_folder_name_;
    using FormatIO_HTML::export_folder_path_;
    using FormatIO_HTML::frameset_;
    using FormatIO_HTML::tab_text_;
};

inline FmtInfo tag(int kind, int offset) {
    return doctest::tag(kind, offset);
}

// A picture whose stored bytes are `bytes` (not decoded: the writer takes
// stored bytes as they are).
inline PixInfo picture(int offset, const std::string& bytes, const std::string& title = "",
                       bool png = true) {
    PixInfo pic;
    pic.offset = offset;
    pic.bytes = bytes;
    pic.title = title;
    pic.png = png;
    return pic;
}

inline LinkInfo link(int offset, const std::string& text, const std::string& url,
                     const std::string& note_id = "") {
    LinkInfo l;
    l.offset = offset;
    l.text = text;
    l.url = url;
    l.note_id = note_id;
    l.UpdateLength(true);
    return l;
}

// The note's content as HTML by `writer` (which writes for `doc`).
inline std::string render(FormatIO_HTML& writer, NoteDocument& doc, NoteNode& note,
                          bool export_mode = false) {
    writer.document = &doc;
    DocumentIterator iterator(doc);
    DocumentWalk walk;
    walk.Init(&doc, nullptr, kWalkAll, -1, false);
    return writer.NoteTextToHtml(note, export_mode, iterator, walk);
}

// Appends a top-level (or child) note with a fixed ID and title.
inline NoteNode& add_note(NoteDocument& doc, const std::string& id, const std::string& parent,
                          const std::string& title, const std::string& text = "") {
    const int index = doc.InsertNote(parent, -1);
    doc.UpdateNodeID(index, id);
    NoteNode& note = doc.notes[index];
    note.title = title;
    note.rich_text.SetText(text);
    return note;
}

// A document with a fixed ID, no title, and nothing in its comments that
// changes from run to run.
inline void prepare(NoteDocument& doc) {
    doc.doc_id = "DOCID0000000000000000A";
    doc.prop_modified = 1700000000;
}

// The whole-document walk.
inline DocumentWalk walk_all(NoteDocument& doc) {
    DocumentWalk walk;
    walk.Init(&doc, nullptr, kWalkAll, -1, false);
    return walk;
}

inline DocumentWalk walk_of(NoteDocument& doc, int type, const std::string& start_id) {
    DocumentWalk walk;
    walk.Init(&doc, nullptr, type, doc.GetIdxFromID(start_id), false);
    return walk;
}

// SaveToString of the walk; "<failed N>" when it fails.
inline std::string write(NoteDocument& doc, const DocumentWalk& walk, bool plain = false) {
    FormatIO_HTML writer;
    writer.plain_mode = plain;
    writer.report_progress = false;
    std::string out;
    const int result = writer.SaveToString(out, &doc, walk);
    return result == 0 ? out : "<failed " + std::to_string(result) + ">";
}

// The fixed head of a document file down to "<BODY>\n" with the UID comment.
inline std::string head(const std::string& extra_head = "", const std::string& title = "") {
    std::string out = "<!DOCTYPE Quillbox-File>\n" + extra_head +
                      "<HTML>\n<HEAD>\n"
                      "<meta content=\"text/html;charset=UTF-8\" http-equiv=\"Content-Type\">\n"
                      "<meta name=\"generator\" content=\"Quillbox Pro 4.3.4\">\n"
                      "<meta name=\"format_version\" content=\"4.1.5\">\n";
    if (!title.empty()) {
        out += "<TITLE>" + title + "</TITLE>\n";
    }
    out += "</HEAD>\n<BODY>\n<!--property:UID=DOCID0000000000000000A-->\n";
    return out;
}

}  // namespace htmltest
