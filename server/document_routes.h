#pragma once

#include <cstdint>
#include <optional>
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

// The document id of an upload URL: "/document/upload/", the id as
// parse_document_id reads it, and at most one "/". Nothing else names a
// document: no other text around the id, no query (no route takes one; the
// dispatcher finds none with one), so an upload never reaches a document
// the client did not name.
std::optional<int32_t> upload_document_id(const std::string& url);
