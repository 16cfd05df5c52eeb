#include "server/note_read_cost.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>

#include "document/db/format_io_sqlite.h"
#include "document/note_document.h"
#include "server/document_formats.h"

namespace {

constexpr uint64_t kByteOnes = 0x0101010101010101ULL;
constexpr uint64_t kByteHighs = 0x8080808080808080ULL;

// Whether one of the eight bytes of |word| is |byte|.
constexpr bool word_has(uint64_t word, unsigned char byte) {
    const uint64_t x = word ^ (kByteOnes * byte);
    return ((x - kByteOnes) & ~x & kByteHighs) != 0;
}

// What writing byte |c| costs beyond its own unit.
int64_t byte_extra(char c) {
    if (c == '\n') {
        return kLineBreakCost;
    }
    return c == '"' || c == '&' || c == '<' || c == '>' ? kEscapedByteCost : 0;
}

// A sum that stops once it passes its limit, so that no count walks more
// items, or scans more text, than the limit lets through.
class CostCount {
  public:
    explicit CostCount(int64_t limit) : limit_(limit) {}

    bool Over() const { return total_ > limit_; }
    int64_t Total() const { return total_; }

    void Add(int64_t cost) {
        total_ = cost > kUnboundedNoteCost - total_ ? kUnboundedNoteCost : total_ + cost;
    }
    // |count| items of |each|; their strings are counted apart.
    void Items(int64_t count, int64_t each) {
        Add(count > kUnboundedNoteCost / each ? kUnboundedNoteCost : count * each);
    }
    // A string the writer escapes: its bytes, and more for each byte it
    // replaces. Eight bytes at a time while none of them is such a byte, and
    // only up to the limit: the scan takes at most about as long as writing
    // the limit's worth of text.
    void Text(const std::string& text) {
        Add(static_cast<int64_t>(text.size()));
        const size_t size = text.size();
        size_t at = 0;
        while (at < size && !Over()) {
            if (at + sizeof(uint64_t) <= size) {
                uint64_t word;
                std::memcpy(&word, text.data() + at, sizeof word);
                if (!word_has(word, '\n') && !word_has(word, '"') && !word_has(word, '&') &&
                    !word_has(word, '<') && !word_has(word, '>')) {
                    at += sizeof word;
                    continue;
                }
                for (const size_t end = at + sizeof word; at < end; ++at) {
                    Add(byte_extra(text[at]));
                }
                continue;
            }
            Add(byte_extra(text[at++]));
        }
    }

  private:
    int64_t limit_;
    int64_t total_ = 0;
};

// The title line, title link, comments (tags, icon, clone source, syntax
// highlighting, hashes, task) and custom properties that the writer puts
// around a note's content.
void count_properties(const NoteNode& note, CostCount& cost) {
    for (const std::string* text :
         {&note.id, &note.title, &note.title_link.url, &note.title_link.note_id, &note.tags,
          &note.icon_info, &note.clone_source_id, &note.syntax_highlight, &note.custom_font,
          &note.text_hash, &note.html_hash, &note.task.alarm_sound, &note.task.script_path}) {
        cost.Text(*text);
    }
    cost.Items(static_cast<int64_t>(note.custom_properties.size()), kCustomPropertyCost);
    for (const auto& [name, value] : note.custom_properties) {
        if (cost.Over()) {
            return;
        }
        cost.Text(name);
        cost.Text(value);
    }
}

// The text with the markup of its formatting tags, links and anchors. The
// item counts come first: a note of very many items is over the limit
// before one of them is looked at.
void count_content(const RichText& text, CostCount& cost) {
    cost.Items(text.formatting.GetCount(), kFormatTagCost);
    cost.Items(text.links.GetCount(), kLinkCost);
    cost.Items(text.anchors.GetCount(), kAnchorCost);
    cost.Text(text.GetText());
    for (const FmtInfo& tag : text.formatting) {
        if (cost.Over()) {
            return;
        }
        cost.Text(tag.font);
    }
    for (const LinkInfo& link : text.links) {
        if (cost.Over()) {
            return;
        }
        cost.Text(link.text);
        cost.Text(link.url);
        cost.Text(link.note_id);
    }
    for (const AnchorInfo& anchor : text.anchors) {
        if (cost.Over()) {
            return;
        }
        cost.Text(anchor.name);
    }
}

// The note whose content the writer writes for note |index|: the clone
// source when there is one.
const NoteNode& content_of(const NoteDocument& doc, int index) {
    const NoteNode& note = doc.notes[static_cast<size_t>(index)];
    if (note.IsClone()) {
        const int source = doc.GetIdxFromID(note.clone_source_id);
        if (source >= 0) {
            return doc.notes[static_cast<size_t>(source)];
        }
    }
    return note;
}

}  // namespace

int64_t note_read_cost(const NoteDocument& doc, int index, int parts, int64_t limit) {
    if (!doc.IsValidIdx(index)) {
        return 0;
    }
    const NoteNode& note = doc.notes[static_cast<size_t>(index)];
    CostCount cost(limit);
    if ((parts & kReadTitle) != 0) {
        cost.Text(note.title);
    }
    if ((parts & kReadProperties) != 0 && !cost.Over()) {
        // The copy takes the whole note; its pictures and attachments are
        // copied, not written.
        count_properties(note, cost);
        count_content(note.rich_text, cost);
        for (const PixInfo& picture : note.rich_text.pictures) {
            if (cost.Over()) {
                break;
            }
            cost.Add(static_cast<int64_t>(picture.bytes.size()));
        }
        for (const AttachmentInfo& attachment : note.attachments) {
            if (cost.Over()) {
                break;
            }
            cost.Add(static_cast<int64_t>(attachment.data.size() + attachment.title.size()));
        }
    }
    if ((parts & kReadContent) != 0 && !cost.Over()) {
        const NoteNode& content = content_of(doc, index);
        if (!content.rich_text.pictures.IsEmpty() ||
            (note.icon_type == kIconDocumentPicture && !doc.icon_pictures.IsEmpty())) {
            return kUnboundedNoteCost;
        }
        cost.Text(doc.title);
        count_properties(note, cost);
        count_content(content.rich_text, cost);
    }
    return cost.Total();
}

namespace {

// Markup and JSON around the strings a reply writes, and for each item.
constexpr int64_t kReplyFrameBytes = 4096;
// What the HTML writer holds at its peak for each byte of a note's content:
// the text escaped, and its growing output beside it (measured: a read of a
// note of 100 MB of text raises the peak by some 370 MB;
// bench/reply_room_rss_bench.py).
constexpr int64_t kHtmlWriterFactor = 4;
constexpr int64_t kReplyItemBytes = 128;
// The markup a branch's text writes around each note (its head, properties
// and frame).
constexpr int64_t kBranchNoteBytes = 1024;

int64_t base64_bytes(size_t bytes) {
    return static_cast<int64_t>((bytes + 2) / 3 * 4);
}

int64_t content_bytes(const RichText& text) {
    int64_t bytes = static_cast<int64_t>(text.GetText().size());
    bytes += kReplyItemBytes * (text.formatting.GetCount() + text.links.GetCount() +
                                text.anchors.GetCount() + text.pictures.GetCount());
    for (const LinkInfo& link : text.links) {
        bytes += static_cast<int64_t>(link.text.size() + link.url.size() + link.note_id.size());
    }
    for (const AnchorInfo& anchor : text.anchors) {
        bytes += static_cast<int64_t>(anchor.name.size());
    }
    for (const PixInfo& picture : text.pictures) {
        bytes += base64_bytes(picture.bytes.size());
    }
    return bytes;
}

// The content a read of |note| writes: as the note holds it, or, for a
// database document, as its database holds it when that is more (the read
// fetches it before writing, so a note not fetched yet counts too).
int64_t note_content_bytes(const NoteDocument& doc, const NoteNode& note) {
    const int64_t held = content_bytes(note.rich_text);
    StoredContentSize stored;
    if (!measure_stored_content(doc, note.id, stored)) {
        return held;
    }
    return std::max(held, stored.text_bytes + kReplyItemBytes * stored.items + stored.string_bytes +
                              base64_bytes(static_cast<size_t>(stored.picture_bytes)));
}

}  // namespace

int64_t note_reply_bytes(const NoteDocument& doc, int index, int parts) {
    if (!doc.IsValidIdx(index)) {
        return 0;
    }
    const NoteNode& note = doc.notes[static_cast<size_t>(index)];
    int64_t bytes = kReplyFrameBytes + static_cast<int64_t>(note.title.size() + doc.title.size());
    if ((parts & kReadProperties) != 0) {
        // The copy holds the whole note while it is made (its text is not
        // written).
        bytes += note_content_bytes(doc, note);
        for (const AttachmentInfo& attachment : note.attachments) {
            bytes += static_cast<int64_t>(attachment.data.size() + attachment.title.size());
        }
    }
    if ((parts & kReadContent) != 0) {
        bytes += kHtmlWriterFactor * note_content_bytes(doc, content_of(doc, index));
    }
    return bytes;
}

int64_t note_reply_least_bytes(const NoteDocument& doc, int index, int parts) {
    if (!doc.IsValidIdx(index) || (parts & kReadContent) == 0) {
        return 0;
    }
    return static_cast<int64_t>(content_of(doc, index).rich_text.GetText().size());
}

int64_t branch_reply_bytes(const NoteDocument& doc, const std::vector<std::string>& ids) {
    int64_t bytes = kReplyFrameBytes + static_cast<int64_t>(doc.title.size());
    for (const std::string& id : ids) {
        const int index = doc.GetIdxFromID(id);
        if (!doc.IsValidIdx(index)) {
            continue;
        }
        const NoteNode& note = doc.notes[static_cast<size_t>(index)];
        bytes += kBranchNoteBytes + static_cast<int64_t>(note.title.size()) +
                 kHtmlWriterFactor * note_content_bytes(doc, content_of(doc, index));
    }
    return bytes;
}
