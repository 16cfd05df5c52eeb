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

#include <cstdint>

class NoteDocument;

inline constexpr int64_t kEscapedByteCost = 16;
inline constexpr int64_t kLineBreakCost = 64;
inline constexpr int64_t kAnchorCost = 384;
inline constexpr int64_t kFormatTagCost = 512;
inline constexpr int64_t kLinkCost = 1024;
inline constexpr int64_t kCustomPropertyCost = 512;
inline constexpr int64_t kUnboundedNoteCost = INT64_MAX;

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
