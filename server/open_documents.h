#pragma once

// The stored documents that the note-level routes work on.
//
// A route names a stored document by its DOCUMENTS id and the client's
// document password. The first request loads the stored file through the
// document library (the format follows the file's extension); later requests
// reuse that open copy, so a change made by one request is seen by the next
// without reloading. A route that changes the document saves it whole to the
// stored file before it answers (a database format commits its open
// transaction instead).
//
// Locking: the list of open documents, the documents in it and the document
// library's process-wide state are guarded by server_state().mutex. Every
// function here is called with that mutex held, and a route keeps it for as
// long as it uses a document it got from open_document_by_id: once it is
// released, another request may close, and so destroy, the document.
// Nothing here does network I/O; routes build their reply text under the
// lock and code and send it after releasing it.
//
// Invariants, so that memory and file never disagree:
// - a failed load leaves nothing in the list of open documents;
// - a failed save discards the open copy (closed without saving), so a change
//   answered 500 is never saved later by another request, and the next
//   request loads the stored file afresh;
// - the store routes close the open copy before a stored file is sent,
//   replaced or removed (close_document_by_id).

#include <cstdint>
#include <string>

class DocumentsList;
class NoteDocument;
class xHttpResponse;

// The text of a NoteDocument::Load result: "OK!", "File not found!",
// "Invalid document password!", ...; "Unknown error!" for a code without one.
const char* load_error_text(int code);

// The server's list of open documents; its documents get the library's
// non-interactive controller. Only under server_state().mutex.
DocumentsList& open_documents();

// The open copy of stored document |id|, loaded now when none is open, with
// |path| set to its stored file's path. The document password must equal the
// one the open copy was loaded with (compared in constant time), or open an
// encrypted file. Null after logging and setting |response|'s status:
// - 500 "Document file not found!": no such row, or nothing uploaded yet;
// - 403 "Invalid document password": another password than the open copy's,
//   or the load found the password wrong;
// - 404 "Error loading document: ...": any other load failure (unknown
//   format, a damaged or hostile file, a note tree that is not whole after
//   the loader's repairs: a parent loop, an ID twice); nothing stays open.
// The document is owned by the list; see the locking rule above.
NoteDocument* open_document_by_id(int32_t id, const std::string& password, std::string& path,
                                  xHttpResponse& response);

// Closes (without saving) the open copy of stored document |id|, if any. A
// database format's edits since its last save are discarded. Nothing is
// logged or reported.
void close_document_by_id(int32_t id);

// Saves |doc| (an open copy from open_document_by_id) to |path|, its stored
// file, with |password|: the whole document to the file for the HTML family,
// a commit of the open transaction for a database format. True on success.
// On failure logs "failed saving document changes", closes the open copy
// without saving and returns false: |doc| is destroyed then and must not be
// used again (callers answer 500).
bool save_document(NoteDocument& doc, const std::string& path, const std::string& password);

// Closes the open copy |doc| without saving, after a change that could not
// be written whole (a database format's per-note write failed): a database
// format rolls back to the last save. |doc| is destroyed.
void discard_document(NoteDocument& doc);

// Closes every open document without saving (the server's end, tests).
void close_all_documents();
