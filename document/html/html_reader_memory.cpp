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

// Handling an event holds what the tokenizer gathered (counted with the
// reader's buffers) and a few copies at most beside it: an attribute's value
// while it is trimmed and decoded, a picture's bytes and their copy in the
// note; a text run collapsed or unescaped. A note's text that grows into a
// new buffer is counted apart.
constexpr int64_t kEventCopies = 3;
// The formatting pass over a note (NoteNode::AutoFix) holds each tag's
// matching end and a mark per tag.
constexpr int64_t kFinishBytesPerTag = 16;

// The least input that adds an item to a list: a byte of text, half a tag
// ("<LI>" adds two), a note ("<DT>"), a link, anchor or picture.
constexpr size_t kMinTextInput = 1;
constexpr size_t kMinTagInput = 2;
constexpr size_t kMinNoteInput = 4;
constexpr size_t kMinLinkInput = 7;

// A full buffer grows into a new one twice its size, the old one held until
// what it holds has moved: the new buffer's bytes (of |capacity| items of
// |item_bytes|) when it may grow before the next checkpoint (its room is
// less than the items |input| bytes of input make, of which an item takes
// |min_input|), else nothing. (Further growths before the checkpoint move what that
// piece of input made: its share of what a piece may make unreserved.)
int64_t growth_bytes(size_t size, size_t capacity, size_t item_bytes, size_t min_input,
                     size_t input) {
    if (capacity - size >= input / min_input) {
        return 0;
    }
    return heap_bytes::block(static_cast<int64_t>(2 * capacity * item_bytes));
}

}  // namespace

void FormatIO_HTML::StartMeter() {
    meter_ = LoadMeter(load_budget);
    metered_note_ = -1;
    counted_notes_bytes_ = 0;
    note_items_ = 0;
    document_items_ = 0;
}

void FormatIO_HTML::MeterNewNote(int index) {
    const NoteDocument& doc = *document;
    if (doc.IsValidIdx(metered_note_) && metered_note_ != index) {
        const NoteNode& made = doc.notes[metered_note_];
        counted_notes_bytes_ += note_heap_bytes(made) + note_index_heap_bytes(made);
    }
    metered_note_ = index;
    note_items_ = 0;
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

int64_t FormatIO_HTML::NextGrowthBytes(size_t text_input) const {
    // The input the next piece brings: a piece at most, and for input read
    // whole from a file or text no more than what is left of it.
    int64_t left = static_cast<int64_t>(kMeteredInput);
    if (input_size_known_) {
        left = std::clamp<int64_t>(input_size_ - GetOffset(), 0, left);
    }
    // Items come from that and from the text or tag the tokenizer gathered,
    // which it raises once the piece ends it: a list gains so many items at
    // most, and a note's text that many bytes, or a large event's.
    const int64_t pending = PendingSize();
    const auto input =
        static_cast<size_t>(left + std::min(pending, static_cast<int64_t>(kMeteredInput)));
    const size_t text_bytes = std::max(static_cast<size_t>(left + pending), text_input);
    const NoteDocument& doc = *document;
    int64_t largest = growth_bytes(doc.notes.size(), doc.notes.capacity(), sizeof(NoteNode),
                                   kMinNoteInput, input);
    largest = std::max(largest, growth_bytes(tag_offset_max_.size(), tag_offset_max_.capacity(),
                                             sizeof(int), kMinTagInput, input));
    // The tokenizer's gathered text: a long tag or text run that goes on
    // past the piece moves it into a buffer twice its size.
    largest = std::max(
        largest, growth_bytes(static_cast<size_t>(pending), static_cast<size_t>(PendingCapacity()),
                              1, kMinTextInput, static_cast<size_t>(left)));
    if (doc.IsValidIdx(metered_note_)) {
        const RichText& text = doc.notes[metered_note_].rich_text;
        const auto count = [](int n) { return static_cast<size_t>(n); };
        largest =
            std::max({largest,
                      growth_bytes(text.GetText().size(), text.GetText().capacity(), 1,
                                   kMinTextInput, text_bytes),
                      growth_bytes(count(text.formatting.GetCount()), text.formatting.GetCapacity(),
                                   sizeof(FmtInfo), kMinTagInput, input),
                      growth_bytes(count(text.links.GetCount()), text.links.GetCapacity(),
                                   sizeof(LinkInfo), kMinLinkInput, input),
                      growth_bytes(count(text.anchors.GetCount()), text.anchors.GetCapacity(),
                                   sizeof(AnchorInfo), kMinLinkInput, input),
                      growth_bytes(count(text.pictures.GetCount()), text.pictures.GetCapacity(),
                                   sizeof(PixInfo), kMinLinkInput, input)});
    }
    return largest;
}

bool FormatIO_HTML::MeterRead(int64_t extra) {
    if (!meter_.bounded() || document == nullptr) {
        return true;
    }
    return meter_.Hold(ReadHeapBytes() + NextGrowthBytes(kMeteredInput) + extra);
}

bool FormatIO_HTML::MayRaise(int64_t bytes) {
    if (!meter_.bounded() || document == nullptr) {
        return true;
    }
    return meter_.Hold(ReadHeapBytes() + NextGrowthBytes(static_cast<size_t>(bytes)) +
                       kEventCopies * heap_bytes::block(bytes));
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

bool FormatIO_HTML::ShouldShrinkNotes() const {
    const std::vector<NoteNode>& notes = document->notes;
    return notes.capacity() - notes.size() > notes.capacity() / 4;
}
