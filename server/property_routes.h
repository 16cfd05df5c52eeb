#pragma once

class xSSLSocket;
class xHttpRequest;
class xHttpResponse;

// The document property routes: a stored document's title, read-only flag,
// bookmarks and custom properties, with the property time that the compare
// decides document-level differences by. The writing routes take the
// client's property time as it is and save the document; every element of a
// written list is checked before the document is opened.

void handle_document_properties(xSSLSocket& socket, xHttpRequest& request, xHttpResponse& response);
void handle_document_bookmarks(xSSLSocket& socket, xHttpRequest& request, xHttpResponse& response);
void handle_document_properties_write(xSSLSocket& socket, xHttpRequest& request,
                                      xHttpResponse& response);
void handle_document_bookmarks_write(xSSLSocket& socket, xHttpRequest& request,
                                     xHttpResponse& response);
void handle_document_readonly_write(xSSLSocket& socket, xHttpRequest& request,
                                    xHttpResponse& response);
void handle_document_title_write(xSSLSocket& socket, xHttpRequest& request,
                                 xHttpResponse& response);
