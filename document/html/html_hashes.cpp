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

std::string NoteNode::ToHtml(bool fragment) const {
    NoteDocument one;
    const int index = one.InsertNote("", -1);
    if (index < 0) {
        return std::string();
    }
    one.notes[index].CopyContent(*this);
    one.export_options.body_only = fragment;

    FormatIO_HTML writer;
    writer.plain_mode = true;
    writer.report_progress = false;
    DocumentWalk walk;
    walk.Init(&one, nullptr, kWalkAll, -1, false);
    std::string html;
    writer.SaveToString(html, &one, walk);
    return html;
}

bool FormatIO_HTML::UpdateHashes(bool stop_at_first) {
    if (!document || document->IsEmpty()) {
        return false;
    }
    NoteDocument& doc = *document;
    bool changed = false;
    for (NoteNode& note : doc.notes) {
        if (note.IsClone()) {
            continue;
        }
        if (!note.rich_text.GetText().empty() &&
            (note.text_hash.empty() || note.html_hash.empty())) {
            debug_log(5, "Init note hashes for note: %s\n", note.id.c_str());
            if (note.text_hash.empty()) {
                calc_sha1_hex(note.rich_text.GetText(), note.text_hash);
            }
            if (note.html_hash.empty()) {
                calc_sha1_hex(note.ToHtml(true), note.html_hash);
            }
            changed = true;
            if (stop_at_first) {
                return true;
            }
        }
        for (size_t i = 0; i < note.attachments.size(); ++i) {
            AttachmentInfo& attachment = note.attachments[i];
            const int index = static_cast<int>(i);
            if (attachment.code.empty()) {
                attachment.code = NoteDocument::GenerateID();
                debug_log(5, "Init attachment code for note: %s, att_idx=%d\n", note.id.c_str(),
                          index);
                changed = true;
                if (stop_at_first) {
                    return true;
                }
            }
            if (attachment.size > 0 && attachment.hash.empty()) {
                debug_log(5, "Init attachment hash for note: %s, att_idx=%d (size1=%d, size2=%d)\n",
                          note.id.c_str(), index, attachment.size,
                          static_cast<int>(attachment.data.size()));
                calc_sha1_hex(attachment.data, attachment.hash);
                debug_log(5, "Init attachment hash for note: %s, att_idx=%d (hash=%s)\n",
                          note.id.c_str(), index, attachment.hash.c_str());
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
            continue;
        }
        bool this_one = false;
        if (!note->rich_text.GetText().empty() &&
            (note->text_hash.empty() || note->html_hash.empty())) {
            debug_log(5, "Update hash for note %d/%d (title: %s)\n", i, GetNoteCount(),
                      note->title.c_str());
            if (note->text_hash.empty()) {
                calc_sha1_hex(note->rich_text.GetText(), note->text_hash);
            }
            if (note->html_hash.empty()) {
                calc_sha1_hex(note->ToHtml(true), note->html_hash);
            }
            this_one = updated = true;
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
