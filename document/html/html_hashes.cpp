// The HTML format's side of the note hashes: the renderer it installs for
// the document core (note_hashes.h), and its pass that fills missing note
// and attachment hashes.
//
// The rendering is the note copied into a one-note document and written as
// a fragment (no head, no BODY lines) with single-note output (no title
// line, comments, attachments or lists): for a formatted note that is the
// note's text markup, inside its background division when it has one.

#include "document/document_walk.h"
#include "document/html/format_io_html.h"
#include "document/note_document.h"
#include "document/note_hashes.h"
#include "foundation/debug_log.h"

namespace {

// Renders `note` alone as NoteNode::ToHtml describes. False when the writer
// gave no text (memory ran out, or the progress abort flag stopped it):
// `html` is then not the note's rendering.
bool write_note_alone(const NoteNode& note, bool fragment, std::string& html) {
    NoteDocument one;
    const int index = one.InsertNote("", -1);
    if (index < 0) {
        return false;
    }
    one.notes[index].CopyContent(note);
    one.export_options.body_only = fragment;

    FormatIO_HTML writer;
    writer.plain_mode = true;
    writer.report_progress = false;
    DocumentWalk walk;
    walk.Init(&one, nullptr, kWalkAll, -1, false);
    return writer.SaveToString(html, &one, walk) == kSaveOk;
}

// Fills the attachment's missing code and, when it has data, its missing
// hash (neither can fail). True when anything was filled; with
// stop_at_first the hash waits for the next call once the code was filled.
bool fill_attachment_hashes(const NoteNode& note, AttachmentInfo& attachment, int index,
                            bool stop_at_first) {
    bool filled = false;
    if (attachment.code.empty()) {
        attachment.code = NoteDocument::GenerateID();
        debug_log(5, "Init attachment code for note: %s, att_idx=%d\n", note.id.c_str(), index);
        filled = true;
        if (stop_at_first) {
            return true;
        }
    }
    if (attachment.size > 0 && attachment.hash.empty()) {
        debug_log(5, "Init attachment hash for note: %s, att_idx=%d (size1=%d, size2=%d)\n",
                  note.id.c_str(), index, attachment.size,
                  static_cast<int>(attachment.data.size()));
        calc_sha1_hex(attachment.data, attachment.hash);
        debug_log(5, "Init attachment hash for note: %s, att_idx=%d (hash=%s)\n", note.id.c_str(),
                  index, attachment.hash.c_str());
        filled = true;
    }
    return filled;
}

}  // namespace

void install_note_html_renderer() {
    set_note_html_renderer(write_note_alone);
}

bool FormatIO_HTML::UpdateHashes(bool stop_at_first) {
    if (!document || document->IsEmpty()) {
        return false;
    }
    bool changed = false;
    for (NoteNode& note : document->notes) {
        if (note.IsClone()) {
            continue;
        }
        if (note_hashes_missing(note)) {
            debug_log(5, "Init note hashes for note: %s\n", note.id.c_str());
            if (fill_note_hashes(note)) {
                changed = true;
                if (stop_at_first) {
                    return true;
                }
            }
        }
        for (size_t i = 0; i < note.attachments.size(); ++i) {
            if (fill_attachment_hashes(note, note.attachments[i], static_cast<int>(i),
                                       stop_at_first)) {
                changed = true;
                if (stop_at_first) {
                    return true;
                }
            }
        }
    }
    return changed;
}
