#include "server/document_routes.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "document/format_io_base.h"
#include "document/note_document.h"
#include "foundation/debug_log.h"
#include "foundation/handler_turn.h"
#include "foundation/safe_file.h"
#include "net/http_header.h"
#include "net/http_message.h"
#include "net/request_body_file.h"
#include "net/request_park.h"
#include "server/document_id.h"
#include "server/download_cache.h"
#include "server/open_documents.h"
#include "server/reply_in_room.h"
#include "server/route_support.h"
#include "server/server_state.h"
#include "server/store_files.h"
#include "server/store_names.h"

namespace {

// Session check, body and the one integer member "id".
bool read_document_id(xHttpRequest& request, xHttpResponse& response, int access_level,
                      int32_t& id) {
    rapidjson::Document doc;
    if (!read_json_request(request, response, access_level, doc)) {
        return false;
    }
    if (!get_document_id_member(doc, "id", id)) {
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
        answer_failed_write(response);
        return false;
    }
    return true;
}

}  // namespace

std::optional<int32_t> upload_document_id(const std::string& url) {
    constexpr std::string_view kRoute = "/document/upload/";
    std::string_view path = url;
    if (path.substr(0, kRoute.size()) != kRoute) {
        return std::nullopt;
    }
    path.remove_prefix(kRoute.size());
    if (!path.empty() && path.back() == '/') {
        path.remove_suffix(1);
    }
    return parse_document_id(path);
}

namespace {

// Stored files looked at (a stat each) between two checkpoints.
constexpr int64_t kFilesPerCheckpoint = 64;

void write_document_list(const std::vector<DocumentInfo>& docs, ReplyText& text) {
    ReplyJsonWriter writer(text);
    writer.StartObject();
    writer.Key("documents");
    writer.StartArray();
    for (const DocumentInfo& doc : docs) {
        if (text.Refused()) {
            break;
        }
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
}

}  // namespace

void handle_document_list(xSSLSocket&, xHttpRequest& request, xHttpResponse& response) {
    if (!authenticate_route(request, response, kAccessSession)) {
        return;
    }
    ServerStorage& storage = server_state().storage;
    std::string reply;
    int64_t held = 0;  // the room the request holds for the listing
    const bool built = build_in_room(request, response, [&] {
        // The rows are read only within room held for all of them, and the
        // text grows in room beside them.
        std::vector<DocumentInfo> docs;
        int64_t rows = 0;
        if (!storage.ListDocuments(docs, held, rows)) {
            debug_log(2, "failed fetching document list\n");
            response.header.SetStatusCode(kStatusServerError);
            return RoomTry::Answered();
        }
        RoomTry tried = RoomTry::Wants(rows);
        if (rows <= held) {
            CheckpointEvery checkpoints(kFilesPerCheckpoint);
            for (DocumentInfo& doc : docs) {
                checkpoints.Count();
                storage.FillStoredFileInfo(doc);
            }
            ReplyText text(request, rows);
            write_document_list(docs, text);
            tried = text_try(text, reply);
        }
        held = tried.bytes;  // held when the request tries again
        return tried;
    });
    set_json_reply_in_room(request, response, built, std::move(reply));
}

void handle_document_create(xSSLSocket&, xHttpRequest& request, xHttpResponse& response) {
    if (!authenticate_route(request, response, kAccessSession)) {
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
        answer_failed_write(response);
        return;
    }
    set_id_reply(request, response, id);
}

void handle_document_upload(xSSLSocket&, xHttpRequest& request, xHttpResponse& response) {
    if (!authenticate_route(request, response, kAccessSession)) {
        return;
    }
    const std::optional<int32_t> id = upload_document_id(request.header.GetUrl());
    if (!id) {
        reject_parameters(response);
        return;
    }
    ServerState& state = server_state();
    RequestPark* park = request.GetPark();

    // The server wrote the body into a file of the temporary folder as it
    // arrived; taking it puts it on disk under its own name. A handler that
    // runs again on the same request (it parked) finds it taken, and the
    // request removes it when it ends unless it was moved into the store.
    RequestBodyFile* body = request.GetBodyFile();
    std::string temp_path;
    if (body != nullptr) {
        if (!body->Take()) {
            debug_log(2, "failed writing the upload file %s\n", body->Path().c_str());
            answer_failed_write(response);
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
        // the new file is in place, so the next request loads that one.
        DocumentLease lease(open_documents(), *id, park);
        if (lease.parked()) {
            if (body == nullptr) {
                remove_file(temp_path);  // written again on the next run
            }
            return;
        }
        lease.Close();
        stored = state.storage.SetDocumentFile(*id, temp_path);
        if (stored) {
            download_cache().Forget(*id);
        }
    }
    if (!stored) {
        debug_log(2, "failed setting document file\n");
        if (body == nullptr) {
            remove_file(temp_path);
        }
        answer_failed_write(response);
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
    DocumentLease lease(open_documents(), id, request.GetPark());
    if (lease.parked()) {
        return;
    }
    lease.Close();
    if (!server_state().storage.DeleteDocument(id)) {
        debug_log(2, "failed deleting the document info\n");
        response.header.SetStatusCode(kStatusServerError);
        return;
    }
    download_cache().Forget(id);
}

namespace {

// Room for a download's temporary files, taken at once (never waited for
// under a lease).
TakeFileRoom download_room(const xHttpRequest& request) {
    return [&request](BodyReservation& room, int64_t bytes) {
        return request.TakeReplyFileRoom(room, bytes, false);
    };
}

// What a download of |id| sends, fixed under the document's lease (a copy in
// room, first what |room| holds); false when the request is parked or
// already answered.
bool plan_download(int32_t id, xHttpRequest& request, xHttpResponse& response,
                   BodyReservation& room, DownloadPlan& plan) {
    // Closing the open copy ends a database format's transaction on the
    // file, and the next note-level request loads the file afresh. What is
    // sent is fixed while the lease holds the document: the stored file as
    // opened here (an upload that replaces it, by a rename, or a deletion
    // meanwhile does not change it), or for a database format, which the
    // next request writes in place, a copy taken through SQLite. Downloads
    // of one document take turns here (a download of a busy document
    // parks), so they share one copy and one coding of each version
    // (download_cache.h).
    DocumentLease lease(open_documents(), id, request.GetPark());
    if (lease.parked()) {
        return false;
    }
    lease.Close();
    ServerStorage& storage = server_state().storage;
    std::string file;
    if (!storage.GetDocumentFile(id, file)) {
        debug_log(2, "document file not found!\n");
        response.header.SetStatusCode(kStatusServerError);
        return false;
    }
    // No stored file yet gives no path, and so no contents.
    const std::string path = storage.StoredFilePath(file);
    if (path.empty()) {
        plan.status = kStatusServerError;
        return true;
    }
    const int format = NoteDocument::GetFormatFromExtension(path);
    const bool database = format == kFormatSqlite || format == kFormatSqliteEnc;
    plan = download_cache().Prepare(id, path, database, get_accept_encoding(request) == "gzip",
                                    server_state().temp_dir, download_room(request), room);
    return true;
}

}  // namespace

void handle_document_download(xSSLSocket&, xHttpRequest& request, xHttpResponse& response) {
    int32_t id = 0;
    if (!read_document_id(request, response, kAccessSession, id)) {
        return;
    }
    DownloadBody body;
    BodyReservation room;  // waited for, for a copy
    for (;;) {
        DownloadPlan plan;
        if (!plan_download(id, request, response, room, plan)) {
            return;
        }
        if (plan.wants_room > 0) {
            // The copy's room is waited for without the lease; the document
            // may change meanwhile, and is prepared again.
            if (request.TakeReplyFileRoom(room, plan.wants_room, true)) {
                continue;
            }
            debug_log(3, "No room in the temporary folder for a download copy\n");
            response.header.SetStatusCode(kStatusUnavailable);
            return;
        }
        // The gzip coding reads what the lease fixed, without the lease: the
        // other requests on the document go on meanwhile.
        const DownloadStep step = download_cache().Finish(std::move(plan), request.GetPark(),
                                                          download_room(request), body);
        if (step == DownloadStep::kParked) {
            return;
        }
        if (step == DownloadStep::kDone) {
            break;
        }
    }
    if (body.source == nullptr) {
        if (body.status == kStatusServerError) {
            debug_log(2, "Failed to load file contents!\n");
        }
        response.header.SetStatusCode(body.status);
        return;
    }
    debug_log(5, "Loaded document contents (%lld bytes)\n",
              static_cast<long long>(body.document_size));
    // Read and sent piece by piece: a reply holds one piece in memory,
    // whatever the document's size and however slowly the client reads.
    if (body.gzip) {
        response.header.SetHeader("Content-Encoding", "gzip");
    }
    response.SetBodySource(std::move(body.source));
}

void handle_document_match(xSSLSocket&, xHttpRequest& request, xHttpResponse& response) {
    if (!authenticate_route(request, response, kAccessSession)) {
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
    int64_t id = -1;
    if (!server_state().storage.MatchDocument(name, uid, id)) {
        debug_log(2, "failed fetching document list\n");
        response.header.SetStatusCode(kStatusServerError);
        return;
    }
    if (id >= 0) {
        debug_log(5, "Found document matching name (%s) and ID (%s)\n", name.c_str(), uid.c_str());
    }
    set_id_reply(request, response, id);
}
