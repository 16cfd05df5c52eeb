#pragma once

// The stored documents that the note-level routes work on.
//
// A route names a stored document by its DOCUMENTS id and the client's
// document password. The first request loads the stored file through the
// document library (the format follows the file's extension); later requests
// reuse that open copy, found by the id without asking the server database,
// so a change made by one request is seen by the next without reloading. A
// route that changes the document saves it whole to the stored file before
// it answers (a database format commits its open transaction instead).
//
// Locking. Each open document has a lock of its own (open_document_table.h),
// which a request holds through a DocumentLease for all its work on it: the
// load, the route's reading or change and save, a close. So one request at a
// time works on a document, requests on different documents run at once, and
// a request for a document that is loading or in use waits for it alone,
// in arrival order, parked without its worker (request_park.h): a busy
// document holds one worker, not one for each request waiting for it. A
// route handler therefore does nothing before its lease that it may not do
// again, and returns at once when its lease parked.
// - The table's lock guards the map from id to entry and each entry's
//   users, state and last use; it is held only to find, add, count or pick
//   an entry.
// - A document's lock guards the open NoteDocument and all in it: notes,
//   format object (a database format's connection and transaction), export
//   options and keep-clones flag.
// - server_state().mutex guards the login users; ServerStorage locks the
//   server database itself; the session table has its own lock.
// - The document library's process-wide state needs none of these: the
//   progress counters are per thread, the abort flag is an atomic no one in
//   the server sets, the ID generator, the format registry (complete before
//   the first connection), the controller (stateless) and the HTML writer's
//   event texts (per thread) are safe from any thread, and the picture
//   reference counts have their own lock. The task list is not used here.
// Lock order: a document's lock, then server_state().mutex, then the session
// table's; the table's lock and ServerStorage's come last, and nothing is
// waited for under them (a document's lock is a flag under the table's lock,
// and a grant to a parked request is made after the table's lock is let
// go). A request holds one document's lock at a time. No
// network I/O happens under any lock: routes build their reply text while
// they hold the lease and code and send it after it ended; client HTML is
// parsed before the lease is taken.
//
// Closing. A document no request has used for kIdleCloseMs is closed, and so
// is the least recently used unused one when a load would pass the cap on
// open documents (set from the file limit at start-up) or the bound on
// their memory and the loads' reservations ([Service]
// MaxOpenDocumentBytes), whoever's loads are in progress; a document in use
// is never closed under a request. Loads share the bound by principal
// (open_document_table.h). Closing destroys the open copy, as it always
// did: a database format rolls its transaction back to the last save, which
// holds every change, since each change is saved when it is made.
//
// Invariants, so that memory and file never disagree:
// - a failed load leaves nothing open;
// - a failed save discards the open copy (closed without saving), so a change
//   answered 500 is never saved later by another request, and the next
//   request loads the stored file afresh;
// - the store routes close the open copy, and keep its lease, while a stored
//   file is opened for sending, replaced or removed, so the next request
//   loads what the store holds then.

#include <cstdint>
#include <string>

#include "server/open_document_table.h"

class NoteDocument;
class xHttpResponse;

// The text of a NoteDocument::Load result: "OK!", "File not found!",
// "Invalid document password!", ...; "Unknown error!" for a code without one.
const char* load_error_text(int code);

// The memory |doc| holds, estimated: everything its notes and indexes hold
// on the heap, as document_heap_bytes counts it (a little high rather than
// low), a fixed share for the document and format objects, and what a
// database format's connection holds at this measurement (its page cache,
// schema and statements, as SQLite counts them). What the memory bound of
// open documents counts. Linear in the notes and the items they hold.
int64_t estimate_document_memory(const NoteDocument& doc);

// The server's table of open documents (process-wide).
OpenDocumentTable& open_documents();

// The open copy of the stored document of |lease|, loaded now when none is
// open, with |path| set to its stored file's path. The document password
// must equal the one the open copy was loaded with (compared in constant
// time), or open an encrypted file. Null after logging and setting
// |response|'s status:
// - 500 "Document file not found!": no such row, or nothing uploaded yet;
// - 403 "Invalid document password": another password than the open copy's,
//   or the load found the password wrong;
// - 503: the document cannot be opened now: the process is out of file
//   descriptors or memory, or its load found no room under the bound of
//   open documents (what it holds so far, reserved as it went: see
//   open_document_table.h) and gave way, or its measured memory does not
//   fit after the load; logged "Document DbID=%d cannot be opened now";
// - 404 "Error loading document: ...": any other load failure (unknown
//   format, a damaged or hostile file, a note tree that is not whole after
//   the loader's repairs: a parent loop, an ID twice); nothing stays open.
// The document is the lease's, for as long as the lease lives.
NoteDocument* open_document_by_id(DocumentLease& lease, const std::string& password,
                                  std::string& path, xHttpResponse& response);

// Saves the lease's open document to |path|, its stored file, with
// |password|: the whole document to the file for the HTML family, a commit
// of the open transaction for a database format. True on success. On failure
// logs "failed saving document changes" and closes the open copy without
// saving (callers answer 500).
bool save_document(DocumentLease& lease, const std::string& path, const std::string& password);

// Closes every open document without saving, each after the request working
// on it (the server's end, tests).
void close_all_documents();
