#pragma once

// What making the reply of a note read costs, before it is made: so that a
// loop answers only the reads that are short by their content, and passes the
// others on to the workers, where they run under their user's share.
//
// The cost is counted in units of one byte of plain note text written.
// Every string the reply writes counts its bytes, and more for each byte
// that the writer escapes ('"', '&', '<', '>') or turns into a line break;
// every item that becomes a piece of markup of its own (a formatting tag, a
// link, an anchor, a custom property) counts what placing it costs the
// writer (a node of its piece list, its markup text, a search), as so many
// bytes of text. A note with pictures (its own or the clone source's, or a
// picture icon) costs kUnboundedNoteCost: a picture is written as base64 of
// its file, or encoded from its pixels first. The weights are measured on
// the release build (bench/note_read_cost_bench.sh), a little high.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class NoteDocument;

inline constexpr int64_t kEscapedByteCost = 16;
inline constexpr int64_t kLineBreakCost = 64;
inline constexpr int64_t kAnchorCost = 384;
inline constexpr int64_t kFormatTagCost = 512;
inline constexpr int64_t kLinkCost = 1024;
inline constexpr int64_t kCustomPropertyCost = 512;
inline constexpr int64_t kUnboundedNoteCost = INT64_MAX;

// What a loop may spend on one read: as long as writing 64 KiB of plain
// text (a few dozen microseconds). Costlier reads go to the workers, under
// their user's share of them.
inline constexpr int64_t kLoopReadCost = 64 * 1024;

// The read's work beside the writing, in the same units: parsing a byte of
// the request's JSON body (an array of short strings is the dearest, about
// 26 units a byte), and gzip-coding a byte of the reply (text that hardly
// compresses is the dearest, about 51 units a byte; text of one letter
// repeated takes 4). Measured as the writer's weights are, a little high.
inline constexpr int64_t kBodyByteCost = 32;
inline constexpr int64_t kGzipByteCost = 64;

// The cost of parsing a body of |bytes|, and of gzip-coding a reply of
// |bytes|: above kLoopReadCost, however large.
inline int64_t loop_body_cost(size_t bytes) {
    return bytes > static_cast<size_t>(kLoopReadCost) ? kLoopReadCost + 1
                                                      : static_cast<int64_t>(bytes) * kBodyByteCost;
}
inline int64_t loop_gzip_cost(size_t bytes) {
    return bytes > static_cast<size_t>(kLoopReadCost) ? kLoopReadCost + 1
                                                      : static_cast<int64_t>(bytes) * kGzipByteCost;
}

// The parts of a note a read route writes.
enum NoteReadParts : int {
    kReadTitle = 1,       // the title alone ("/document/note/title")
    kReadProperties = 2,  // a copy of the note without text and attachments
    kReadContent = 4,     // the note's HTML ("/document/note")
};

// The cost of reading note |index| of |doc| for a route that writes |parts|,
// counted up to |limit|: once the count passes it, it stops, and the result
// is above |limit| without being the whole cost. So the count itself stays
// short however many items the note holds. 0 for an invalid index.
// What is counted:
// - kReadTitle: the title's bytes;
// - kReadProperties: the copy of the whole note (text, formatting, links,
//   anchors, pictures' and attachments' data, custom properties), counted
//   as writing it would be, and the writing of its title, title link, tags,
//   task and custom properties;
// - kReadContent: the writing of the document's title, the note's title,
//   title link, tags, task and custom properties, and of the content of the
//   note or of its clone source: text, formatting, links and anchors.
int64_t note_read_cost(const NoteDocument& doc, int index, int parts, int64_t limit);

// About the bytes of the reply text of a read of note |index| of |doc| that
// writes |parts|, and of what its making copies (the note, for
// kReadProperties), before it is made: so that its room is taken first
// (reply_room.h). Its strings' bytes, pictures and attachments as base64,
// and a little for each item and the markup; the content written as HTML
// counts what the writer holds at its peak, several times its size. 0 for
// an invalid index.
int64_t note_reply_bytes(const NoteDocument& doc, int index, int parts);

// The fewest bytes the reply text of that read can hold: the content's
// text, written at least once. So a loop can tell that gzip-coding a reply
// costs too much before it is written.
int64_t note_reply_least_bytes(const NoteDocument& doc, int index, int parts);

// The same for a branch read ("/document/branch") of the notes |ids| (the
// branch's root and its descendants): the frame once, and each note's title,
// content and markup.
int64_t branch_reply_bytes(const NoteDocument& doc, const std::vector<std::string>& ids);
