#pragma once

// The note routes: read and write single notes and whole branches of a
// stored document as HTML text, move, rename and delete notes. Every route
// is a POST route for any live session; it names the document by "id" and
// "password" and works on the document's open copy, which the writing routes
// save (or, for a database format, commit) before they answer. A write that
// fails is not kept: the open copy is discarded and the answer is 500.

#include <string>

class NoteDocument;
class xSSLSocket;
class xHttpRequest;
class xHttpResponse;

// Reading: "/document/note", "/document/note/properties", "/document/branch"
// (HTML text) and "/document/note/title" (JSON).
void handle_document_note(xSSLSocket& socket, xHttpRequest& request, xHttpResponse& response);
void handle_document_note_properties(xSSLSocket& socket, xHttpRequest& request,
                                     xHttpResponse& response);
void handle_document_branch(xSSLSocket& socket, xHttpRequest& request, xHttpResponse& response);
void handle_document_note_title(xSSLSocket& socket, xHttpRequest& request, xHttpResponse& response);

// Writing.
void handle_document_note_write(xSSLSocket& socket, xHttpRequest& request, xHttpResponse& response);
void handle_document_note_properties_write(xSSLSocket& socket, xHttpRequest& request,
                                           xHttpResponse& response);
void handle_document_note_move(xSSLSocket& socket, xHttpRequest& request, xHttpResponse& response);
void handle_document_note_rename(xSSLSocket& socket, xHttpRequest& request,
                                 xHttpResponse& response);
void handle_document_note_delete(xSSLSocket& socket, xHttpRequest& request,
                                 xHttpResponse& response);
void handle_document_branch_create(xSSLSocket& socket, xHttpRequest& request,
                                   xHttpResponse& response);

// The merge of "/document/branch/create": the notes of |branch| (read from
// the client's HTML) join |doc| under |parent_id| ("" for the top level) at
// |position|; one outside the parent's children appends. A note |doc|
// already has is left out (its children join that note). False, with
// nothing changed, for a parent |doc| lacks or one of |branch|'s own notes.
bool merge_client_branch(NoteDocument& doc, NoteDocument& branch, const std::string& parent_id,
                         int position);
