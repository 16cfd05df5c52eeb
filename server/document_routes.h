#pragma once

#include <cstdint>
#include <string>

class xSSLSocket;
class xHttpRequest;
class xHttpResponse;

// The document store routes: whole stored files and their DOCUMENTS rows. A
// document comes into being in two steps: "/document/create" adds the row and
// answers its id, "/document/upload/" + id stores the file.

void handle_document_list(xSSLSocket& socket, xHttpRequest& request, xHttpResponse& response);
void handle_document_create(xSSLSocket& socket, xHttpRequest& request, xHttpResponse& response);
void handle_document_upload(xSSLSocket& socket, xHttpRequest& request, xHttpResponse& response);
void handle_document_delete(xSSLSocket& socket, xHttpRequest& request, xHttpResponse& response);
void handle_document_download(xSSLSocket& socket, xHttpRequest& request, xHttpResponse& response);
void handle_document_match(xSSLSocket& socket, xHttpRequest& request, xHttpResponse& response);

// The document id of an upload URL: one trailing "/" dropped, then the
// decimal number leading the text after the last "/" (0 without digits).
int64_t upload_document_id(const std::string& url);
