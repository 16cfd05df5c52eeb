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

class NoteDocument;
class NoteNode;

// What |note| holds on the heap beyond the NoteNode object itself.
int64_t note_heap_bytes(const NoteNode& note);

// What |doc| holds on the heap beyond the NoteDocument object itself, its
// notes included. The depth-first order and the rank maps are counted full
// (one entry per note) whether they are built now or not: a navigation
// fills them later, without a new measurement.
int64_t document_heap_bytes(const NoteDocument& doc);
