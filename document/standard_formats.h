#pragma once

// The five document formats a host opens documents with, and their entry
// into the process-wide format registry. The server runs the registration
// at start-up; tests and benchmarks that mean the standard set call the same
// function.

#include <memory>

class FormatIO_Base;

// Each allocates a new object of its format; null when allocation fails.
std::unique_ptr<FormatIO_Base> create_format_html();        // ".qbd" (codes 7 and 2)
std::unique_ptr<FormatIO_Base> create_format_enc_html();    // ".qbe" (code 3)
std::unique_ptr<FormatIO_Base> create_format_zlib_html();   // ".qbz" (code 23)
std::unique_ptr<FormatIO_Base> create_format_sqlite();      // ".qbdb" (code 15)
std::unique_ptr<FormatIO_Base> create_format_sqlite_enc();  // ".qbde" (code 16)

// Enters the five creators under codes 7, 2, 3, 23, 15 and 16, in that
// order, and installs the HTML format's note renderer for the document
// core's HTML hashes (install_note_html_renderer). Runs before the registry
// is read from other threads: the registry takes no lock.
void register_document_formats();
