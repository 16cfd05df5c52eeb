#pragma once

// What the server asks of a document's format beyond loading and saving: the
// time limit of SQLite work. The standard formats and their registration are
// document/standard_formats.h.

class NoteDocument;

// For a document open in a database format: forgets that SQLite work on it
// was cut off at its time limit before (work_cut_off then tells about the
// work from here on). Other formats have no such limit.
void clear_work_cut_off(NoteDocument& doc);
// True when SQLite work on |doc| was cut off at its time limit since the last
// clear_work_cut_off: what it read or wrote may be incomplete.
bool work_cut_off(NoteDocument& doc);
