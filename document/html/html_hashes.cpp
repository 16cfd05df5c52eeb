// The HTML hash: the SHA-1 of a note's content rendered alone by the HTML
// writer, which clients compute the same way to tell whether a note changed;
// and the passes that fill missing note and attachment hashes.
//
// The rendering is the note copied into a one-note document and written as
// a fragment (no head, no BODY lines) with single-note output (no title
// line, comments, attachments or lists): for a formatted note that is the
// note's text markup, inside its background division when it has one.

#include "document/document_walk.h"
#include "document/html/format_io_html.h"
#include "document/note_document.h"
#include "foundation/debug_log.h"

namespace {

// Renders `note` alone as NoteNode::ToHtml describes. False when the writer
// gave no text (memory ran out, or the progress abort flag stopped it):
// `html` is then not the note's rendering.
bool render_note_html(const NoteNode& note, bool fragment, std::string& html) {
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

// Whether the note's text hashes are due: it has text and lacks one.
bool note_hashes_missing(const NoteNode& note) {
    return !note.rich_text.GetText().empty() && (note.text_hash.empty() || note.html_hash.empty());
}

// Fills the note's missing text and HTML hashes. The error rule of every
// hash pass: a hash that cannot be computed stays empty (so the note still
// needs an update and a later pass tries again), the failure is logged and
// the pass goes on. True when a hash was filled.
bool fill_note_hashes(NoteNode& note) {
    bool filled = false;
    if (note.text_hash.empty()) {
        calc_sha1_hex(note.rich_text.GetText(), note.text_hash);
        filled = true;
    }
    if (note.html_hash.empty()) {
        std::string html;
        if (render_note_html(note, true, html)) {
            calc_sha1_hex(html, note.html_hash);
            filled = true;
        } else {
            debug_log(2, "HTML hash of note %s not computed: the note could not be rendered\n",
                      note.id.c_str());
        }
    }
    return filled;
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

std::string NoteNode::ToHtml(bool fragment) const {
    std::string html;
    if (!render_note_html(*this, fragment, html)) {
        return std::string();
    }
    return html;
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

bool NoteDocument::UpdateNoteHashes(bool stop_at_first) {
    bool updated = false;
    FormatIO_DynamicBase* dynamic = GetDynamicFormat();
    for (int i = 0; i < GetNoteCount(); ++i) {
        if (notes[i].IsClone()) {
            continue;
        }
        NoteNode* note = GetNode(
            i, kFieldText | kFieldPictures | kFieldLinks | kFieldFormatting | kFieldAnchors, true);
        if (!note) {
            continue;  // not loaded: left for a later pass, as a failed hash is
        }
        bool this_one = false;
        if (note_hashes_missing(*note)) {
            debug_log(5, "Update hash for note %d/%d (title: %s)\n", i, GetNoteCount(),
                      note->title.c_str());
            this_one = fill_note_hashes(*note);
            updated = updated || this_one;
        }
        if (dynamic && i != current_note_index) {
            note->ClearContents(false);
        }
        if (stop_at_first && this_one) {
            return true;
        }
    }
    return updated;
}
