#include "server/locked_document.h"

#include "net/http_message.h"
#include "server/open_documents.h"

LockedDocument::LockedDocument(const DocumentSelector& selector, xHttpResponse& response)
    : lease_(open_documents(), selector.id), selector_(selector), response_(response) {
    doc_ = open_document_by_id(lease_, selector.password, path_, response);
}

int LockedDocument::FindNote(const std::string& note_id, int status, bool notes_count_text) {
    if (doc_ == nullptr) {
        return -1;
    }
    return find_note_or_answer(*doc_, note_id, response_, status, notes_count_text);
}

bool LockedDocument::Save() {
    if (doc_ != nullptr && save_document(lease_, path_, selector_.password)) {
        return true;
    }
    // A failed save has closed the open copy already.
    doc_ = nullptr;
    response_.header.SetStatusCode(500);
    return false;
}

void LockedDocument::Discard() {
    if (doc_ != nullptr) {
        lease_.Close();
        doc_ = nullptr;
    }
    response_.header.SetStatusCode(500);
}
