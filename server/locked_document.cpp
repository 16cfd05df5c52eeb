#include "server/locked_document.h"

#include <sqlite3.h>

#include <cassert>

#include "document/db/sql_bound.h"
#include "document/note_document.h"
#include "foundation/debug_log.h"
#include "foundation/handler_turn.h"
#include "net/http_message.h"
#include "server/document_formats.h"
#include "server/open_documents.h"
#include "server/route_support.h"

LockedDocument::LockedDocument(const xHttpRequest& request, const DocumentSelector& selector,
                               xHttpResponse& response)
    : lease_(open_documents(), selector.id, request.GetPark()),
      selector_(selector),
      response_(response) {
    if (lease_.parked()) {
        // Never sent (a parked request gets no reply now); a route that
        // goes on regardless finds no document and a failure set.
        response.header.SetStatusCode(kStatusUnavailable);
        return;
    }
    if (request.OnLoop() && (lease_.doc() == nullptr || lease_.doc()->GetDynamicFormat())) {
        // A load, or a database's reads, would hold the loop: a worker
        // does them. The same failure set, never sent.
        request.PassToWorker();
        response.header.SetStatusCode(kStatusUnavailable);
        return;
    }
    doc_ = open_document_by_id(lease_, selector.password, path_, response);
    if (doc_ != nullptr) {
        clear_work_cut_off(*doc_);
        clear_read_failure(*doc_);
    }
}

LockedDocument::~LockedDocument() {
    assert(doc_ == nullptr || doc_ == lease_.doc());
    DiscardFailedWork();
}

bool LockedDocument::DiscardFailedWork() {
    if (doc_ == nullptr) {
        return false;
    }
    if (work_cut_off(*doc_)) {
        DiscardCutOff();
        return true;
    }
    if (const int code = read_failure(*doc_)) {
        DiscardFailedRead(code);
        return true;
    }
    return false;
}

void LockedDocument::DiscardFailedRead(int code) {
    debug_log(2, "Error reading document: %s (%s)!\n", path_.c_str(), sqlite3_errstr(code));
    lease_.Close();
    doc_ = nullptr;
    const int primary = primary_result(code);
    response_.header.SetStatusCode(primary == SQLITE_NOMEM || primary == SQLITE_FULL
                                       ? kStatusUnavailable
                                       : kStatusServerError);
}

void LockedDocument::DiscardCutOff() {
    debug_log(2, "Error working on document: %s (its time limit ran out)!\n", path_.c_str());
    lease_.Close();
    doc_ = nullptr;
    response_.header.SetStatusCode(kStatusNotFound);
}

int LockedDocument::FindNote(const std::string& note_id, int status, bool notes_count_text) {
    if (doc_ == nullptr) {
        return -1;
    }
    return find_note_or_answer(*doc_, note_id, response_, status, notes_count_text);
}

bool LockedDocument::Save() {
    assert(doc_ == nullptr || doc_ == lease_.doc());
    if (DiscardFailedWork()) {
        return false;  // the change may be incomplete: nothing is saved
    }
    // The save is long work of its own: the route's work before it ends
    // here, and what follows starts after it.
    handler_checkpoint();
    const bool saved = doc_ != nullptr && save_document(lease_, path_, selector_.password);
    handler_checkpoint();
    if (saved) {
        return true;
    }
    // A failed save has closed the open copy already.
    doc_ = nullptr;
    answer_failed_write(response_);
    return false;
}

void LockedDocument::Discard() {
    assert(doc_ == nullptr || doc_ == lease_.doc());
    if (DiscardFailedWork()) {
        return;  // failed for the time limit or a failed read
    }
    if (doc_ != nullptr) {
        lease_.Close();
        doc_ = nullptr;
    }
    answer_failed_write(response_);
}
