#pragma once

// Notes and branches of an open document as the HTML text of the note routes:
// exactly what the HTML document format writes for the selected notes and
// reads back. Every operation leaves the process-wide progress counters as it
// found them (the format feeds them while it works).
//
// The exports run under the document's lock, like every use of an open
// document; the imports read client text into documents of their own and
// need no lock (the routes run them before they take the document's).

#include <string>

class NoteDocument;
class NoteNode;

// The note at |index| (valid for |doc|) with all its descendants, written
// with the document's own export options. False when the writer failed (out
// of memory, or a clone question it cannot answer); |out| is then empty.
bool export_branch_html(NoteDocument& doc, int index, std::string& out);

// The note at |index| alone, written with body-only and no-attachments as
// given; the document's export options are the same afterwards as before, so
// a later save of the document still writes every attachment. False as
// above.
bool export_note_html(NoteDocument& doc, int index, bool body_only, bool no_attachments,
                      std::string& out);

// Reads |text| into a document of its own and copies its first note whole
// (identity and data) into |target|. |line_break| folds line feeds inside text
// into blanks. False, with |target| unchanged, when the text holds no note.
bool import_note_html(NoteNode& target, const std::string& text, bool line_break);

// Reads |text| into |doc| (notes appended). True when the reader recognised a
// document.
bool import_html_into_document(NoteDocument& doc, const std::string& text, bool line_break);

// Sets the document's keep-clones flag while it lives: a written clone whose
// source is not among the written notes stays a clone, without a question
// to the host. The previous value comes back at the end.
class KeepClonesScope {
  public:
    explicit KeepClonesScope(NoteDocument& doc);
    ~KeepClonesScope();
    KeepClonesScope(const KeepClonesScope&) = delete;
    KeepClonesScope& operator=(const KeepClonesScope&) = delete;

  private:
    NoteDocument& doc_;
    bool previous_;
};
