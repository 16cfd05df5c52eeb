// NoteDocument: read-only questions about a document and its summary hashes,
// and the one writer among them, the fill-in of missing note hashes.

#include <cstdio>
#include <string>
#include <vector>

#include "document/document_iterator.h"
#include "document/note_document.h"
#include "document/note_hashes.h"
#include "foundation/debug_log.h"
#include "foundation/handler_turn.h"

// Answers questions about the notes, mostly by walking the parent_id chain upward or scanning the
// notes in memory. When a dynamic format is open, the searches for linking notes and used colors
// are handed to it instead. The bookmark and property hashes chain one value into the next.
// UpdateNoteHashes differs from the rest: it loads each note that is not a clone, fills in missing
// hashes and, with a dynamic format, drops the contents again.
int NoteDocument::GetNodeDepth(int index) const {
    return DocumentIterator(*this).GetNodeDepth(index);
}

// Builds the number from the note upward, putting each level in front. Positions count from 0, so
// a note at position 2 under a top-level note at position 1 gives "3." and then "2.3.". The note
// at stop_index is not part of the number, and starting on it gives an empty one. If the chain
// ends without meeting it, the result is -1 and out keeps the levels gathered so far.
int NoteDocument::GetOutlineNumber(int index, std::string& out, int stop_index) const {
    out.clear();
    int current = index;
    // Bounded by the note count: a parent cycle in a damaged file ends here.
    for (int step = 0; step <= GetNoteCount(); ++step) {
        if (current == stop_index) {
            return stop_index;
        }
        if (!IsValidIdx(current)) {
            return -1;
        }
        char level[16];
        std::snprintf(level, sizeof(level), "%d.", notes[current].position + 1);
        out.insert(0, level);
        current = GetIdxFromID(notes[current].parent_id);
    }
    return -1;
}

// Collects titles from the note upward and joins them in reverse, so the outermost comes first, as
// in "Work > Plans > May". With from_parent the note's own title is left out, and the note named
// by stop_id is left out too. The step limit ends the walk if parents form a cycle.
const std::string& NoteDocument::GetNoteTitlePath(std::string& out, int index, bool from_parent,
                                                  const std::string& stop_id) const {
    out.clear();
    if (!IsValidIdx(index)) {
        return out;
    }
    std::vector<const std::string*> titles;
    int current = from_parent ? GetIdxFromID(notes[index].parent_id) : index;
    for (int step = 0; current >= 0 && step <= GetNoteCount(); ++step) {
        const NoteNode& note = notes[current];
        if (!stop_id.empty() && note.id == stop_id) {
            break;
        }
        titles.push_back(&note.title);
        current = GetIdxFromID(note.parent_id);
    }
    for (auto it = titles.rbegin(); it != titles.rend(); ++it) {
        if (!out.empty()) {
            out += " > ";
        }
        out += **it;
    }
    // A title may hold line breaks, but the path has to fit on one line.
    for (char& c : out) {
        if (c == '\n') {
            c = ' ';
        }
    }
    return out;
}

uint64_t NoteDocument::CalcBookmarksHash() const {
    uint64_t h = 0;
    for (const Bookmark& b : bookmarks) {
        // Each result seeds the next call, so the order of the bookmarks counts as well as their
        // content. An empty list gives 0.
        h = CalcIDHash(b.note_id, CalcIDHash(b.title, h));
    }
    return h;
}

uint64_t NoteDocument::CalcCustomPropsHash() const {
    uint64_t h = 0;
    for (const auto& [name, value] : custom_properties) {
        h = CalcIDHash(value, CalcIDHash(name, h));
    }
    return h;
}

bool NoteDocument::GetNotesLinkingTo(const std::string& note_id, std::vector<std::string>& ids) {
    ids.clear();
    if (FormatIO_DynamicBase* dyn = GetDynamicFormat()) {
        return dyn->GetReverseLinks(note_id, ids);
    }
    std::vector<int> order;
    CollectTreeOrder(order);
    for (int i : order) {
        // A clone is searched through the note it stands for but reported under its own ID, so a
        // linking note and its clones are all listed.
        const NoteNode* note = ResolveClone(i, nullptr);
        bool links = note->title_link.note_id == note_id;
        // The loop ends at the first hit, so a note with several links to the target is listed
        // once.
        for (int k = 0; !links && k < note->rich_text.links.GetCount(); ++k) {
            links = note->rich_text.links[k].note_id == note_id;
        }
        if (links) {
            ids.push_back(notes[i].id);
        }
    }
    return true;
}

void NoteDocument::GetStatistics(int64_t& total_bytes, int64_t& picture_bytes,
                                 int64_t& attachment_bytes, int& picture_count,
                                 int& attachment_count) const {
    total_bytes = picture_bytes = attachment_bytes = 0;
    picture_count = attachment_count = 0;
    for (const NoteNode& note : notes) {
        const int64_t pixels = note.rich_text.pictures.GetTotalBytes();
        int64_t attached = 0;
        for (const AttachmentInfo& att : note.attachments) {
            attached += att.size;
        }
        // The picture and attachment sums are also part of the total: a 5-byte title, 100 bytes of
        // text, 2000 of pictures and 300 of attachments add 2405.
        total_bytes += static_cast<int64_t>(note.title.size() + note.rich_text.GetText().size()) +
                       pixels + attached;
        picture_bytes += pixels;
        attachment_bytes += attached;
        picture_count += note.rich_text.pictures.GetCount();
        attachment_count += static_cast<int>(note.attachments.size());
    }
}

int NoteDocument::GetTotalLinkCount() const {
    int count = 0;
    for (const NoteNode& note : notes) {
        // Links inside the text are counted; a note's title link is not.
        count += note.rich_text.links.GetCount();
    }
    return count;
}

// Adds to the counts already in the map and does not clear it first.
void NoteDocument::GetUsedColors(std::map<std::string, int>& colors) {
    if (FormatIO_DynamicBase* dyn = GetDynamicFormat()) {
        dyn->FetchUsedColors(colors);
        return;
    }
    CheckpointEvery checkpoint(kNotesPerCheckpoint);
    for (const NoteNode& note : notes) {
        const FmtInfoList& tags = note.rich_text.formatting;
        // The extra 1 makes a note without formatting count as work too.
        checkpoint.Count(1 + tags.GetCount());
        for (int i = 0; i < tags.GetCount(); ++i) {
            const FmtInfo& tag = tags[i];
            if (tag.kind != kFmtColorBegin && tag.kind != kFmtBkgColorBegin) {
                continue;
            }
            char key[32];
            // Four hex digits per channel: red 65535 with no green or blue gives "#ffff00000000".
            // Text and background colors share one count per key.
            std::snprintf(key, sizeof(key), "#%04x%04x%04x", tag.color.red, tag.color.green,
                          tag.color.blue);
            ++colors[key];
        }
    }
}

bool NoteDocument::UpdateNoteHashes(bool stop_at_first) {
    bool updated = false;
    FormatIO_DynamicBase* dynamic = GetDynamicFormat();
    CheckpointEvery checkpoint(kFetchesPerCheckpoint);
    for (int i = 0; i < GetNoteCount(); ++i) {
        checkpoint.Count();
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
        // Contents are dropped only when a dynamic format can fetch them again, and the current
        // note keeps its own. This comes before the early return so that the last note handled is
        // released too.
        if (dynamic && i != current_note_index) {
            note->ClearContents(false);
        }
        if (stop_at_first && this_one) {
            return true;
        }
    }
    return updated;
}
