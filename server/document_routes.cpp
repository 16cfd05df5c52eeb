#include "server/document_routes.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "document/format_io_base.h"
#include "document/note_document.h"
#include "foundation/debug_log.h"
#include "foundation/safe_file.h"
#include "net/file_body_source.h"
#include "net/http_header.h"
#include "net/http_message.h"
#include "net/request_body_file.h"
#include "server/open_documents.h"
#include "server/route_support.h"
#include "server/server_state.h"
#include "server/store_files.h"
#include "server/store_names.h"

namespace {

bool authenticate(const xHttpRequest& request, xHttpResponse& response, int access_level) {
    if (!authenticate_request(request, access_level)) {
        if (access_level == kAccessAdmin) {
            debug_log(2, "invalid admin credentials\n");
        }
        response.header.SetStatusCode(kStatusUnauthorized);
        return false;
    }
    return true;
}

// Session check, body and the one integer member "id".
bool read_document_id(xHttpRequest& request, xHttpResponse& response, int access_level,
                      int32_t& id) {
    if (!authenticate(request, response, access_level)) {
        return false;
    }
    rapidjson::Document doc;
    if (!parse_json_body(request, response, doc)) {
        return false;
    }
    if (!get_int32_member(doc, "id", id)) {
        reject_parameters(response);
        return false;
    }
    return true;
}

void set_id_reply(const xHttpRequest& request, xHttpResponse& response, int64_t id) {
    set_json_reply(request, response, "{\"id\":" + std::to_string(id) + "}");
}

// An upload whose body is held in memory (a caller that did not have the
// server write it into a file): written into a new file of temp_dir, its
// path in temp_path. False, with the status set, when that fails.
bool write_body_file(xHttpRequest& request, xHttpResponse& response, const std::string& temp_dir,
                     std::string& temp_path) {
    temp_path = make_temp_file_path(temp_dir);
    if (temp_path.empty()) {
        debug_log(2, "failed making an upload file name\n");
        response.header.SetStatusCode(kStatusServerError);
        return false;
    }
    bool decoded = true;
    const std::string& body = request.GetBody(&decoded);
    if (!decoded) {
        debug_log(2, "failed decoding the gzip request body\n");
        response.header.SetStatusCode(kStatusBadRequest);
        return false;
    }
    if (!write_file_safely(temp_path, body, kPrivateFileMode)) {
        debug_log(2, "failed writing the upload file %s\n", temp_path.c_str());
        response.header.SetStatusCode(kStatusServerError);
        return false;
    }
    return true;
}

}  // namespace

int64_t upload_document_id(const std::string& url) {
    std::string path = url;
    if (!path.empty() && path.back() == '/') {
        path.pop_back();
    }
    size_t slash = path.rfind('/');
    return parse_decimal_prefix(slash == std::string::npos ? path : path.substr(slash + 1));
}

void handle_document_list(xSSLSocket&, xHttpRequest& request, xHttpResponse& response) {
    if (!authenticate(request, response, kAccessSession)) {
        return;
    }
    std::vector<DocumentInfo> docs;
    ServerStorage& storage = server_state().storage;
    if (!storage.ListDocuments(docs)) {
        debug_log(2, "failed fetching document list\n");
        response.header.SetStatusCode(kStatusServerError);
        return;
    }
    for (DocumentInfo& doc : docs) {
        storage.FillStoredFileInfo(doc);
    }
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    writer.Key("documents");
    writer.StartArray();
    for (const DocumentInfo& doc : docs) {
        writer.StartObject();
        writer.Key("id");
        writer.Int64(doc.id);
        write_json_member(writer, "uid", doc.uid);
        write_json_member(writer, "name", doc.name);
        write_json_member(writer, "title", doc.title);
        writer.Key("size");
        writer.Int64(doc.size);
        write_json_member(writer, "modified", doc.modified);
        writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
    set_json_reply(request, response, std::string(buffer.GetString(), buffer.GetSize()));
}

void handle_document_create(xSSLSocket&, xHttpRequest& request, xHttpResponse& response) {
    if (!authenticate(request, response, kAccessSession)) {
        return;
    }
    rapidjson::Document json;
    if (!parse_json_body(request, response, json)) {
        return;
    }
    DocumentInfo doc;
    if (!get_string_member(json, "name", doc.name) || !get_string_member(json, "uid", doc.uid) ||
        !get_string_member(json, "title", doc.title)) {
        reject_parameters(response);
        return;
    }
    const int64_t id = server_state().storage.AddDocument(doc);
    if (id < 0) {
        debug_log(2, "failed adding document info\n");
        response.header.SetStatusCode(kStatusServerError);
        return;
    }
    set_id_reply(request, response, id);
}

void handle_document_upload(xSSLSocket&, xHttpRequest& request, xHttpResponse& response) {
    if (!authenticate(request, response, kAccessSession)) {
        return;
    }
    const int64_t id = upload_document_id(request.header.GetUrl());
    ServerState& state = server_state();

    // The server wrote the body into a file of the temporary folder as it
    // arrived; taking it puts it on disk under its own name. A handler that
    // runs again on the same request finds it taken, and the request removes
    // it when it ends unless it was moved into the store.
    RequestBodyFile* body = request.GetBodyFile();
    std::string temp_path;
    if (body != nullptr) {
        if (!body->Take()) {
            debug_log(2, "failed writing the upload file %s\n", body->Path().c_str());
            response.header.SetStatusCode(kStatusServerError);
            return;
        }
        temp_path = body->Path();
    } else if (!write_body_file(request, response, state.temp_dir, temp_path)) {
        return;
    }
    bool stored = false;
    {
        // The open copy goes before its file does: it holds the old file (a
        // database format even a transaction on it). The lease is kept until
        // the new file is in place, so the next request loads that one. (An
        // id beyond 32 bits names no document a route can open.)
        std::optional<DocumentLease> lease;
        if (id >= INT32_MIN && id <= INT32_MAX) {
            lease.emplace(open_documents(), static_cast<int32_t>(id));
            lease->Close();
        }
        stored = state.storage.SetDocumentFile(id, temp_path);
    }
    if (!stored) {
        debug_log(2, "failed setting document file\n");
        if (body == nullptr) {
            remove_file(temp_path);
        }
        response.header.SetStatusCode(kStatusServerError);
        return;
    }
    if (body != nullptr) {
        body->Keep();  // in the store now
    }
    response.header.SetStatusCode(kStatusCreated);
}

void handle_document_delete(xSSLSocket&, xHttpRequest& request, xHttpResponse& response) {
    int32_t id = 0;
    if (!read_document_id(request, response, kAccessAdmin, id)) {
        return;
    }
    // The open copy is closed, and no request opens it again until the row
    // and file are gone.
    DocumentLease lease(open_documents(), id);
    lease.Close();
    if (!server_state().storage.DeleteDocument(id)) {
        debug_log(2, "failed deleting the document info\n");
        response.header.SetStatusCode(kStatusServerError);
    }
}

void handle_document_download(xSSLSocket&, xHttpRequest& request, xHttpResponse& response) {
    int32_t id = 0;
    if (!read_document_id(request, response, kAccessSession, id)) {
        return;
    }
    std::unique_ptr<FileBodySource> contents;
    {
        // The stored file is complete after every change; closing the open
        // copy also ends a database format's transaction on it, and the next
        // note-level request loads the file afresh. The file is opened while
        // the lease holds the document.
        DocumentLease lease(open_documents(), id);
        lease.Close();
        ServerStorage& storage = server_state().storage;
        std::string file;
        if (!storage.GetDocumentFile(id, file)) {
            debug_log(2, "document file not found!\n");
            response.header.SetStatusCode(kStatusServerError);
            return;
        }
        // No stored file yet gives no path, and so no contents. The file is
        // sent as opened here: an upload that replaces it (by a rename) or a
        // deletion meanwhile does not change what this reply sends. A
        // database format is written in place by the next request that opens
        // it, so its bytes are copied while the lease still holds it.
        const std::string path = storage.StoredFilePath(file);
        contents = path.empty() ? nullptr : FileBodySource::Open(path);
        const int format = path.empty() ? 0 : NoteDocument::GetFormatFromExtension(path);
        if (contents != nullptr && (format == kFormatSqlite || format == kFormatSqliteEnc)) {
            contents = contents->CopyToTemporary(server_state().temp_dir);
        }
        if (contents == nullptr) {
            debug_log(2, "Failed to load file contents!\n");
            response.header.SetStatusCode(kStatusServerError);
            return;
        }
    }
    debug_log(5, "Loaded document contents (%lld bytes)\n",
              static_cast<long long>(contents->Size()));
    // Read and sent piece by piece: a reply holds one piece in memory,
    // whatever the document's size and however slowly the client reads.
    set_encoded_file_body(response, std::move(contents), get_accept_encoding(request),
                          server_state().temp_dir);
}

void handle_document_match(xSSLSocket&, xHttpRequest& request, xHttpResponse& response) {
    if (!authenticate(request, response, kAccessSession)) {
        return;
    }
    rapidjson::Document json;
    if (!parse_json_body(request, response, json)) {
        return;
    }
    std::string name, uid;
    if (!get_string_member(json, "name", name) || !get_string_member(json, "uid", uid)) {
        reject_parameters(response);
        return;
    }
    std::vector<DocumentInfo> docs;
    if (!server_state().storage.ListDocuments(docs)) {
        debug_log(2, "failed fetching document list\n");
        response.header.SetStatusCode(kStatusServerError);
        return;
    }
    int64_t id = -1;
    for (const DocumentInfo& doc : docs) {
        if (doc.name == name && doc.uid == uid) {
            debug_log(5, "Found document matching name (%s) and ID (%s)\n", name.c_str(),
                      uid.c_str());
            id = doc.id;
            break;
        }
    }
    set_id_reply(request, response, id);
}
