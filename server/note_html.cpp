/*
 * Converts notes to and from HTML text through FormatIO_HTML. Both exports go through write_walk
 * and differ in the walk type and the export options; one import parses into a temporary document,
 * the other straight into the caller's. Each conversion runs under a ProgressKeeper, which
 * restores the global progress counters.
 */
#include "server/note_html.h"

#include "document/document_walk.h"
#include "document/html/format_io_html.h"
#include "document/note_document.h"
#include "foundation/progress.h"

namespace {

// Puts the progress counters back at the end of a conversion; the format
// object is gone by then (declared before it).
class ProgressKeeper {
  public:
    ProgressKeeper()
        : total_(g_progress_total_size.load()), current_(g_progress_current_size.load()) {}
    ~ProgressKeeper() {
        g_progress_total_size = total_;
        g_progress_current_size = current_;
    }
    ProgressKeeper(const ProgressKeeper&) = delete;
    ProgressKeeper& operator=(const ProgressKeeper&) = delete;

  private:
    int total_;
    int current_;
};

bool write_walk(NoteDocument& doc, int type, int index, std::string& out) {
    ProgressKeeper progress;
    FormatIO_HTML writer;
    DocumentWalk walk;
    walk.Init(&doc, nullptr, type, index, false);
    std::string text;
    if (writer.SaveToString(text, &doc, walk) != kSaveOk) {
        out.clear();
        return false;
    }
    out = std::move(text);
    return true;
}

}  // namespace

bool export_branch_html(NoteDocument& doc, int index, std::string& out) {
    return write_walk(doc, kWalkBranch, index, out);
}

bool export_note_html(NoteDocument& doc, int index, bool body_only, bool no_attachments,
                      std::string& out) {
    // A reference to the document's own options: write_walk takes none, so the flags travel in the
    // document and are put back after the write.
    HtmlExportOptions& options = doc.export_options;
    const bool old_body_only = options.body_only;
    const bool old_no_attachments = options.no_attachments;
    options.body_only = body_only;
    options.no_attachments = no_attachments;
    const bool written = write_walk(doc, kWalkNode, index, out);
    options.body_only = old_body_only;
    options.no_attachments = old_no_attachments;
    return written;
}

bool import_note_html(NoteNode& target, const std::string& text, bool line_break) {
    NoteDocument parsed;
    {
        // This block ends the reader and restores the counters before the note is moved out.
        ProgressKeeper progress;
        FormatIO_HTML reader;
        reader.SetLineFeedFolding(line_break);
        reader.LoadFromString(text, &parsed);
    }
    // The load's result is not looked at: whether a note arrived decides, and |target| is
    // untouched until then.
    if (parsed.IsEmpty()) {
        return false;
    }
    target = std::move(parsed.notes[0]);
    return true;
}

bool import_html_into_document(NoteDocument& doc, const std::string& text, bool line_break) {
    ProgressKeeper progress;
    FormatIO_HTML reader;
    reader.SetLineFeedFolding(line_break);
    // Here the reader's result decides, not the number of notes.
    return reader.LoadFromString(text, &doc) == kLoadOk;
}

// Keeping the earlier value lets scopes nest: an inner one puts back true, the outer one the
// original.
KeepClonesScope::KeepClonesScope(NoteDocument& doc) : doc_(doc), previous_(doc.keep_clones) {
    doc_.keep_clones = true;
}

KeepClonesScope::~KeepClonesScope() {
    doc_.keep_clones = previous_;
}
