#pragma once

// The memory a loaded document holds: every note with all it carries (title,
// text, formatting, links, anchors, pictures with their decoded pixels,
// attachments, tags, task, custom properties, clone links, hashes) and the
// document's own data and indexes (the notes vector, the ID and child maps,
// the depth-first order and ranks, the tag, property and anchor maps,
// bookmarks, history, icon pictures, deleted-ID sets), each counted as the
// heap holds it: the objects, the buffers of vectors at their capacity, the
// heap buffers of strings, the nodes of maps, and the allocator's own share
// of every block (heap_bytes.h).
//
// Not counted here: the format object and what it holds (a database
// format's connection has its own measure), and the undo actions (the
// library never records any; a host that does counts them itself).
//
// Linear in the notes and the items they hold; nothing is allocated.

#include <cstdint>
#include <string>

class NoteDocument;
class NoteNode;
struct AttachmentInfo;
struct LinkInfo;
struct PixInfo;

// What |note| holds on the heap beyond the NoteNode object itself:
// note_own_heap_bytes + note_items_heap_bytes.
int64_t note_heap_bytes(const NoteNode& note);
// The part of that a load can count at any moment in constant time: the
// note's strings and the buffers of its lists (text, formatting, links,
// anchors, pictures, attachments, custom properties) at their capacity.
int64_t note_own_heap_bytes(const NoteNode& note);
// The rest: what each item of those lists holds (a tag's font, a link's
// texts, an anchor's name, a picture's bytes and pixels, an attachment's
// data, a custom property's texts) and the clone list. Linear in the items.
int64_t note_items_heap_bytes(const NoteNode& note);

// What one item holds beyond its place in its list.
int64_t link_heap_bytes(const LinkInfo& link);
int64_t picture_heap_bytes(const PixInfo& picture);
int64_t attachment_heap_bytes(const AttachmentInfo& attachment);

// One note's share of the document's indexes (the ID map, the child slots,
// the rank maps, the depth-first order, and its entry in its clone source's
// list), as document_heap_bytes counts them: a load counts it for every note
// it makes, before the indexes are built at its end. The child counts hold
// an entry per parent, which child_count_heap_bytes counts: a load counts it
// for a note's parent when the note is its first child.
int64_t note_index_heap_bytes(const NoteNode& note);
int64_t child_count_heap_bytes(const std::string& parent_id);

// What |doc| holds on the heap beyond the NoteDocument object itself, its
// notes included. The depth-first order and the rank maps are counted full
// (one entry per note) whether they are built now or not: a navigation
// fills them later, without a new measurement.
int64_t document_heap_bytes(const NoteDocument& doc);
