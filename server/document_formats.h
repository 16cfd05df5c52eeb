#pragma once

// The document formats the server opens stored documents with, entered into
// the process-wide format registry at start-up.

class FormatIO_Base;
class NoteDocument;

// Each allocates a new object of its format; null when allocation fails.
FormatIO_Base* create_format_html();        // ".qbd" (codes 7 and 2)
FormatIO_Base* create_format_enc_html();    // ".qbe" (code 3)
FormatIO_Base* create_format_zlib_html();   // ".qbz" (code 23)
FormatIO_Base* create_format_sqlite();      // ".qbdb" (code 15)
FormatIO_Base* create_format_sqlite_enc();  // ".qbde" (code 16)

// Enters the five creators under codes 7, 2, 3, 23, 15 and 16. Runs once
// during start-up, before the first connection: the registry is only read
// afterwards.
void register_document_formats();

// For a document open in a database format: forgets that SQLite work on it
// was cut off at its time limit before (work_cut_off then tells about the
// work from here on). Other formats have no such limit.
void clear_work_cut_off(NoteDocument& doc);
// True when SQLite work on |doc| was cut off at its time limit since the last
// clear_work_cut_off: what it read or wrote may be incomplete.
bool work_cut_off(NoteDocument& doc);
