#pragma once

// What the server asks of a document's format beyond loading and saving: the
// time limit of SQLite work, failed reads, and the memory of a database
// format's connection. The standard formats and their registration are
// document/standard_formats.h.

#include <cstdint>
#include <string>

class NoteDocument;
struct StoredContentSize;

// For a document open in a database format: forgets that SQLite work on it
// was cut off at its time limit before (work_cut_off then tells about the
// work from here on). Other formats have no such limit.
void clear_work_cut_off(NoteDocument& doc);
// True when SQLite work on |doc| was cut off at its time limit since the last
// clear_work_cut_off: what it read or wrote may be incomplete.
bool work_cut_off(NoteDocument& doc);

// For a document open in a database format: forgets a read of its database
// that failed before (read_failure then tells about reads from here on).
void clear_read_failure(NoteDocument& doc);
// The SQLite result code of the first read of |doc|'s database that failed
// since the last clear_read_failure (what the read left in the document is
// incomplete); 0 when none did, and for the other formats.
int read_failure(NoteDocument& doc);

// The memory the connection of a document open in a database format holds
// now (its page cache, schema and statements); 0 for the other formats.
int64_t database_connection_memory(const NoteDocument& doc);

// For a document open in a database format: the size of the stored content
// of note |note_id| (what fetching it would bring in), measured in the
// database. False for the other formats, and after a failed read.
bool measure_stored_content(const NoteDocument& doc, const std::string& note_id,
                            StoredContentSize& size);

// For a document open in a database format: drops what reads fetched from
// the database into note |index| and into the note it is a clone of (text,
// formatting, links with the title link, anchors, pictures, attachments),
// as the load left them: the database keeps them, and the open document
// does not grow with every note read past the memory its load measured.
// Whether a note has attachments stays known. Nothing for the other
// formats, whose notes are all in memory.
void release_fetched_note(NoteDocument& doc, int index);
