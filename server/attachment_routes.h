#pragma once

class xSSLSocket;
class xHttpRequest;
class xHttpResponse;

// The attachment routes: read, add and delete one attachment of a note of a
// stored document. An attachment is named by its position in the note's list
// or, when "code" is given and some attachment has it, by its code. A clone
// note's attachments are those of its source. A deletion is recorded in the
// document's set of deleted attachment codes and, once the document is
// saved, in the server's operation log, so that the compare tells other
// clients of it.

void handle_document_note_attachment(xSSLSocket& socket, xHttpRequest& request,
                                     xHttpResponse& response);
void handle_document_note_attachment_create(xSSLSocket& socket, xHttpRequest& request,
                                            xHttpResponse& response);
void handle_document_note_attachment_delete(xSSLSocket& socket, xHttpRequest& request,
                                            xHttpResponse& response);
