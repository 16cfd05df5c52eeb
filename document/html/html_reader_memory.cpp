// The HTML reader's count of the memory a read makes, held against the
// read's budget (format_io_html.h, "Reader: memory").

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "document/document_memory.h"
#include "document/heap_bytes.h"
#include "document/html/format_io_html.h"
#include "document/note_document.h"

namespace {

using heap_bytes::buffer;
using heap_bytes::buffer_of;
using heap_bytes::of;

// Handling a large event holds the buffer the tokenizer gathered it in
// (handed over, not copied) and a few copies at most beside it: an
// attribute's value while it is trimmed and decoded, a picture's bytes and
// their copy in the note; a text run collapsed or unescaped. A note's text
// that grows into a new buffer is counted apart.
constexpr int64_t kEventCopies = 2;
// The formatting pass over a note (NoteNode::AutoFix) holds each tag's
// matching end (an int) and its mark (a bit), and an entry for each format
// the note uses (the nearest later tag of it): the rest allows one in about
// sixteen tags, as notes repeat their formats.
constexpr int64_t kFinishBytesPerTag = 8;

}  // namespace

void FormatIO_HTML::StartMeter() {
    meter_ = LoadMeter(load_budget);
    metered_note_ = -1;
    counted_notes_bytes_ = 0;
    note_items_ = 0;
    document_items_ = 0;
    event_bytes_ = 0;
}

void FormatIO_HTML::MeterNewNote(int index) {
    const NoteDocument& doc = *document;
    if (doc.IsValidIdx(metered_note_) && metered_note_ != index) {
        const NoteNode& made = doc.notes[metered_note_];
        counted_notes_bytes_ += note_heap_bytes(made) + note_index_heap_bytes(made);
    }
    metered_note_ = index;
    note_items_ = 0;
    // Its parent's entry among the child counts, made with its first child.
    const std::string& parent = doc.notes[index].parent_id;
    if (doc.ChildCount(parent) == 1) {
        document_items_ += child_count_heap_bytes(parent);
    }
}

int64_t FormatIO_HTML::ReadHeapBytes() const {
    const NoteDocument& doc = *document;
    int64_t total = counted_notes_bytes_ + document_items_ + buffer(doc.notes);
    if (doc.IsValidIdx(metered_note_)) {
        const NoteNode& note = doc.notes[metered_note_];
        total += note_own_heap_bytes(note) + note_items_ + note_index_heap_bytes(note);
    }
    // The document's own texts and the buffers of its lists; what their
    // items hold is in document_items_.
    total += of(doc.title) + of(doc.doc_id) + buffer(doc.custom_properties) +
             buffer_of<Bookmark>(doc.bookmarks.GetCapacity()) +
             buffer_of<PixInfo>(doc.icon_pictures.GetCapacity());
    // The reader's own: the tokenizer's gathered text, the open link, the
    // current note's tag index.
    total += heap_bytes::block(PendingCapacity()) + of(href_) + of(link_text_) +
             of(attachment_title_) + of(attachment_hash_) + of(attachment_code_) +
             of(doc_title_text_) + of(pending_parent_id_) + buffer(tag_offset_max_) +
             buffer(paragraph_kinds_);
    for (const std::vector<int>& list : pair_tags_) {
        total += buffer(list);
    }
    return total;
}

int64_t FormatIO_HTML::PendingGrowthBytes() const {
    // The input the next piece brings: a piece at most, and for input read
    // whole from a file or text no more than what is left of it. A text run
    // or tag that goes on past it moves the gathered text into a larger
    // buffer. Everything else is counted where it grows (MayGrow).
    int64_t left = static_cast<int64_t>(kMeteredInput);
    if (input_size_known_) {
        left = std::clamp<int64_t>(input_size_ - GetOffset(), 0, left);
    }
    return heap_bytes::string_growth(PendingSize(), PendingCapacity(), left);
}

bool FormatIO_HTML::MeterRead() {
    if (!meter_.bounded() || document == nullptr) {
        return true;
    }
    event_bytes_ = 0;  // between pieces no event is being handled
    return meter_.Hold(ReadHeapBytes() + PendingGrowthBytes());
}

bool FormatIO_HTML::MayGrow(int64_t bytes) {
    if (!meter_.bounded() || document == nullptr) {
        return true;
    }
    if (meter_.Hold(ReadHeapBytes() + PendingGrowthBytes() + event_bytes_ + bytes)) {
        return true;
    }
    HTMLParser::Stop();
    return false;
}

bool FormatIO_HTML::MayRaise(int64_t bytes) {
    if (!meter_.bounded() || document == nullptr) {
        return true;
    }
    // Counted until the next piece: the event's buffer leaves the tokenizer
    // for the handler, which makes its copies, and what grows is asked for
    // beside them.
    const int64_t gathered = heap_bytes::block(PendingCapacity());
    event_bytes_ = gathered + kEventCopies * heap_bytes::block(bytes);
    return meter_.Hold(ReadHeapBytes() - gathered + PendingGrowthBytes() + event_bytes_);
}

bool FormatIO_HTML::MayAddNote() {
    if (!meter_.bounded()) {
        return true;
    }
    const std::vector<NoteNode>& notes = document->notes;
    return MayGrow(heap_bytes::vector_growth(static_cast<int64_t>(notes.size()),
                                             static_cast<int64_t>(notes.capacity()),
                                             sizeof(NoteNode)));
}

bool FormatIO_HTML::MayAddTag(const FmtInfoList& tags, const std::vector<int>& own) {
    if (!meter_.bounded()) {
        return true;
    }
    // The tag, its entry in the tag index by kind and its place in the
    // offsets index.
    const auto count = static_cast<int64_t>(tags.GetCount());
    return MayGrow(
        heap_bytes::vector_growth(count, static_cast<int64_t>(tags.GetCapacity()),
                                  sizeof(FmtInfo)) +
        heap_bytes::vector_growth(static_cast<int64_t>(own.size()),
                                  static_cast<int64_t>(own.capacity()), sizeof(int)) +
        heap_bytes::vector_growth(static_cast<int64_t>(tag_offset_max_.size()),
                                  static_cast<int64_t>(tag_offset_max_.capacity()), sizeof(int),
                                  count + 1 - static_cast<int64_t>(tag_offset_max_.size())));
}

bool FormatIO_HTML::MeterFinish() {
    if (!meter_.bounded() || document == nullptr) {
        return true;
    }
    // Nothing grows now: the note vector may move once into one of its size
    // (ShouldShrinkNotes), and the formatting pass holds its marks for one
    // note at a time.
    int64_t most_tags = 0;
    for (int i = first_new_note_; i < document->GetNoteCount(); ++i) {
        most_tags =
            std::max<int64_t>(most_tags, document->notes[i].rich_text.formatting.GetCount());
    }
    const std::vector<NoteNode>& notes = document->notes;
    const int64_t shrink = ShouldShrinkNotes() ? buffer_of<NoteNode>(notes.size()) : 0;
    return meter_.Hold(ReadHeapBytes() + shrink + most_tags * kFinishBytesPerTag);
}

void FormatIO_HTML::MeterDone() {
    if (meter_.bounded() && document != nullptr) {
        // The reader's buffers are gone: their room goes back.
        meter_.Hold(ReadHeapBytes());
    }
}

bool FormatIO_HTML::ShouldShrinkNotes() const {
    // A vector that grew as notes came is at least half full; more room
    // than that was reserved ahead, from a count or the input's size.
    const std::vector<NoteNode>& notes = document->notes;
    return notes.capacity() - notes.size() > notes.capacity() / 2;
}
