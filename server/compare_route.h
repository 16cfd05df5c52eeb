#pragma once

class xSSLSocket;
class xHttpRequest;
class xHttpResponse;

// "/document/compare": the client sends the description of its copy of a
// stored document and gets the operations that bring the two together
// (document_compare.h). Changes nothing: neither the document, its file nor
// the server database. The comparison runs once, in room taken as its
// operations grow; answered 503 when the room they need does not come (see
// compare_route.cpp).
void handle_document_compare(xSSLSocket& socket, xHttpRequest& request, xHttpResponse& response);
