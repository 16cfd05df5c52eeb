#pragma once

// The open document a note-level route works on, with the document's own
// lock held for the life of the object (a DocumentLease): no other request
// works on, saves or closes it meanwhile, while requests on other documents
// go on. Nothing that does network I/O runs while one lives; routes make
// their reply text inside its scope and send it after.

#include <string>

#include "server/document_request.h"
#include "server/open_document_table.h"

class NoteDocument;
class xHttpRequest;
class xHttpResponse;

class LockedDocument {
  public:
    // Takes the document's lock and opens the document |selector| names;
    // doc() is null when that failed, the reply's status set by
    // open_document_by_id. When the document is busy and |request| can park,
    // the request is parked instead (parked(); doc() null): the route
    // returns at once, and runs again once the document is its turn. On a
    // loop (xHttpRequest::OnLoop), a document that is not open yet or keeps
    // its notes in a database passes the request on to the workers
    // instead (doc() null).
    LockedDocument(const xHttpRequest& request, const DocumentSelector& selector,
                   xHttpResponse& response);
    // A database document whose SQLite work was cut off at its time limit
    // during the route's work (a hostile or damaged file) is answered as a
    // damaged document is, 404, and its open copy is discarded: what the
    // route read or wrote may be incomplete. Otherwise, when a read of its
    // database failed during the route's work (SQLite out of memory, an I/O
    // error, a damaged page), the route is answered with that failure,
    // whatever it answered itself: 503 when memory was short (the client may
    // try again), else 500; logged "Error reading document", and the open
    // copy is discarded too (what the route made of the read is
    // incomplete). Routes set their reply body after this has run, and
    // set_json_reply / set_html_reply leave a failed reply without one.
    ~LockedDocument();
    LockedDocument(const LockedDocument&) = delete;
    LockedDocument& operator=(const LockedDocument&) = delete;

    NoteDocument* doc() const { return doc_; }
    bool parked() const { return lease_.parked(); }

    // The index of note |note_id|; -1 when the document did not open, or
    // after answering |status| when it has no such note (find_note_or_answer).
    int FindNote(const std::string& note_id, int status, bool notes_count_text = false);

    // Saves the document to its stored file; false after answering 503 when
    // the disk is full, else 500 (the open copy is then discarded, and doc()
    // is null; the stored file stays as it was), or without saving as
    // the destructor says when the route's SQLite work was cut off (404) or
    // a read of the database failed (503 or 500).
    bool Save();

    // After a change that could not be written whole: closes the open copy
    // without saving (a database format rolls back to its last save) and
    // answers 500 (503 when the disk was full; 404 when the time limit cut
    // the work off, 503 after a read that failed for want of memory or
    // disk); doc() is null afterwards.
    void Discard();

  private:
    // Closes the open copy whose work was cut off and answers 404.
    void DiscardCutOff();
    // Closes the open copy whose database failed a read with |code| and
    // answers 503 or 500.
    void DiscardFailedRead(int code);
    // The open copy is to be discarded for its work (above): discarded and
    // answered; true when it was.
    bool DiscardFailedWork();

    DocumentLease lease_;
    const DocumentSelector& selector_;
    xHttpResponse& response_;
    std::string path_;
    // The lease's open document, or null once it failed to open or was
    // closed.
    NoteDocument* doc_ = nullptr;
};
