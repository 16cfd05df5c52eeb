#pragma once

// "/document/tree": the outline of a stored document (its title and, for
// every note, identity, tree place, time, title, HTML hash and attachment
// list), without note texts or attachment data. Changes nothing.

class NoteDocument;
class ReplyText;
class xSSLSocket;
class xHttpRequest;
class xHttpResponse;

void handle_document_tree(xSSLSocket& socket, xHttpRequest& request, xHttpResponse& response);

// The reply object of the route for |doc|, written into |text|: notes in the
// order of its note vector. A database format fetches each attachment list
// (without data) of a note that has attachments. Stops early when |text| is
// refused room (ReplyText::Refused).
void write_document_tree(NoteDocument& doc, ReplyText& text);
