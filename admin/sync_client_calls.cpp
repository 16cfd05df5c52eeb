// The user and document calls of SyncClientAdmin; the connection, the
// exchange and the login are in sync_client_admin.cpp.

#include <algorithm>
#include <cstdint>

#include "admin/admin_json.h"
#include "admin/login_digest.h"
#include "admin/sync_client_admin.h"
#include "foundation/debug_log.h"
#include "foundation/file64.h"
#include "foundation/progress.h"
#include "foundation/safe_file.h"
#include "foundation/stopwatch.h"
#include "net/http_message.h"

namespace {

constexpr char kJson[] = "application/json";
constexpr int kStatusCreated = 201;  // an upload's success
// Pieces of an upload: one write each.
constexpr int kUploadPiece = 1500;

// "Sync: <what> %d bytes of file <direction> server in: <time> (avg: <rate>kB/sec)".
void log_transfer(const char* what, const char* direction, int64_t bytes, const Stopwatch& watch) {
    // The floor of 1 ms keeps the division below from dividing by zero when a small file passes
    // within one clock tick; the logged time text is made from the unfloored value.
    int64_t ms = std::max<int64_t>(watch.GetElapsedMs(), 1);
    std::string elapsed;
    format_elapsed_ms(watch.GetElapsedMs(), elapsed);
    // Bytes over milliseconds become kB per second: 2048 bytes in 500 ms give 2048 * 1000 / (500 *
    // 1024) = 4.00.
    double rate = static_cast<double>(bytes) * 1000.0 / (static_cast<double>(ms) * 1024.0);
    debug_log(5, "Sync: %s %d bytes of file %s server in: %s (avg: %.2fkB/sec)\n", what,
              static_cast<int>(bytes), direction, elapsed.c_str(), rate);
}

}  // namespace

bool SyncClientAdmin::PostId(const char* path, int id, xHttpResponse& reply, std::string& error,
                             bool progress) {
    // A local body is enough, because Call has the whole reply before it returns.
    std::string body = make_id_body(id);
    return Call(kHttpPost, path, &body, kJson, true, reply, error, progress);
}

bool SyncClientAdmin::PostWithHash(const char* path, const std::string& name,
                                   const std::string& password,
                                   const std::function<std::string(const std::string&)>& make_body,
                                   xHttpResponse& reply, std::string& error) {
    std::string hash = make_password_hash(name, password);
    std::string body = make_body(hash);
    // make_body takes the hash by reference, so it has to run before this wipe.
    wipe_text(hash);
    // The result is held in `ok` so that the body is wiped after a failed call as well as after a
    // good one.
    bool ok = Call(kHttpPost, path, &body, kJson, true, reply, error);
    wipe_text(body);
    return ok;
}

bool SyncClientAdmin::ListUsers(std::vector<AdminUserInfo>& list, std::string& error) {
    BusyScope busy(busy_);
    debug_log(5, "Sync::ListUsers\n");
    xHttpResponse reply;
    // The && keeps the parser from running, and `list` from being touched, unless the server
    // answered with status 200.
    return Call(kHttpGet, "/user/list", nullptr, kJson, true, reply, error) &&
           parse_user_list(reply.GetBody(), list);
}

int SyncClientAdmin::CreateUser(const std::string& name, const std::string& password,
                                std::string& error) {
    BusyScope busy(busy_);
    debug_log(5, "Sync::CreateUser\n");
    xHttpResponse reply;
    // Capturing `name` by reference is fine here: PostWithHash calls the lambda before it returns
    // and does not keep it.
    auto body = [&name](const std::string& hash) { return make_create_user_body(name, hash); };
    return PostWithHash("/user/create", name, password, body, reply, error)
               ? parse_reply_id(reply.GetBody())
               : -1;
}

bool SyncClientAdmin::DeleteUser(int id, std::string& error) {
    BusyScope busy(busy_);
    debug_log(5, "Sync::DeleteUser\n");
    xHttpResponse reply;
    return PostId("/user/delete", id, reply, error);
}

bool SyncClientAdmin::SetUserPassword(int id, const std::string& name, const std::string& password,
                                      std::string& error) {
    BusyScope busy(busy_);
    debug_log(5, "Sync::SetUserPassword\n");
    xHttpResponse reply;
    // `name` is not sent: it only goes into the hash, while the body names the account by its id.
    auto body = [id](const std::string& hash) { return make_set_password_body(id, hash); };
    return PostWithHash("/user/password", name, password, body, reply, error);
}

bool SyncClientAdmin::ListDocuments(std::vector<AdminDocumentInfo>& list, std::string& error) {
    BusyScope busy(busy_);
    debug_log(5, "Sync::ListDocuments\n");
    xHttpResponse reply;
    return Call(kHttpGet, "/document/list", nullptr, kJson, true, reply, error) &&
           parse_document_list(reply.GetBody(), list);
}

bool SyncClientAdmin::DeleteDocument(int id, std::string& error) {
    BusyScope busy(busy_);
    debug_log(5, "Sync::DeleteDocument(doc_id=%d)\n", id);
    xHttpResponse reply;
    return PostId("/document/delete", id, reply, error);
}

// The whole reply is in memory before the file is opened, so a failed exchange or an aborted
// connection never gets as far as the disk.
bool SyncClientAdmin::DownloadDocument(int id, const std::string& path, std::string& error,
                                       bool progress) {
    BusyScope busy(busy_);
    debug_log(5, "Sync::DownloadDocument(doc_id=%d, file=%s)\n", id, path.c_str());
    Stopwatch watch;
    xHttpResponse reply;
    if (!PostId("/document/download", id, reply, error, progress)) {
        return false;
    }
    bool decoded = true;
    const std::string& content = reply.GetBody(&decoded);
    // Checked before the file is opened, so that content which failed to decode is not written
    // under `path`.
    if (!decoded) {
        error = "Read error";
        return false;
    }
    SafeFileWriter file;
    if (!file.Open(path, 0666)) {
        error = "Failed to create file!";
        return false;
    }
    // A failed Write skips Commit, so an incomplete part file does not replace `path`.
    if (!file.Write(content) || !file.Commit()) {
        error = "Failed to write file!";
        return false;
    }
    // The size is that of the decoded content, so a gzip-coded reply is logged with more bytes
    // than its coded body had. The time runs from before the request to after the commit.
    log_transfer("Fetched", "from", static_cast<int64_t>(content.size()), watch);
    return true;
}

int SyncClientAdmin::AddDocument(const AdminDocumentInfo& document, std::string& error) {
    BusyScope busy(busy_);
    debug_log(5, "Sync::AddDocument\n");
    // Only the JSON record goes out here; file content travels through UploadDocument, which
    // addresses a document by id.
    std::string body = make_create_document_body(document);
    xHttpResponse reply;
    if (!Call(kHttpPost, "/document/create", &body, kJson, true, reply, error)) {
        return -1;
    }
    return parse_reply_id(reply.GetBody());
}

bool SyncClientAdmin::SendUploadBody(File64& file, int64_t size, bool head_sent,
                                     std::string& error) {
    int64_t total = 0;
    bool sent_all = head_sent;
    char piece[kUploadPiece];
    while (sent_all && total < size) {
        // The read is capped by what is left of `size`, so a file that grew meanwhile does not
        // overrun the declared length. A file of 4000 bytes goes out as pieces of 1500, 1500 and
        // 1000.
        int got = file.Read(piece, static_cast<int>(std::min<int64_t>(kUploadPiece, size - total)));
        if (got < 1) {
            break;  // the file shrank or cannot be read: the body stays short
        }
        sent_all = connection_.Write(piece, got) == got;
        total += got;
        bytes_sent_ += got;
        SetCurrentSize(static_cast<int>(std::min<int64_t>(total, INT32_MAX)));
        // Looked at after each piece, so an abort waits for one write at most. One seen after the
        // last piece still fails the upload. The connection is closed because the server may be
        // left with part of a body, and would take the next request for the rest of it.
        if (g_progress_abort.load()) {
            debug_log(5, "Sync: Sending document file aborted\n");
            Disconnect();
            error = "Upload aborted!";
            return false;
        }
    }
    if (total != size) {
        // The server still waits for the declared body: the connection is
        // out of step and cannot carry another request.
        Disconnect();
        error = sent_all ? "Failed to read file!" : "Write error";
        return false;
    }
    return true;
}

// Does by hand what Call does for the other methods, for two reasons: the body is streamed from
// the file instead of being held in a string, and SendRequest accepts only status 200 while an
// upload answers 201.
bool SyncClientAdmin::UploadDocument(const std::string& path, int id, std::string& error) {
    BusyScope busy(busy_);
    debug_log(5, "Sync::UploadDocument(id=%d)\n", id);
    if (!EnsureConnected(error)) {
        return false;
    }
    File64 file;
    // Nothing has been sent yet, so a file that cannot be opened leaves the connection fit for the
    // next call. Write sharing lets other programs change the file during the upload.
    if (!file.Open(path, kFileRead | kFileShareRead | kFileShareWrite | kFileOpenExisting)) {
        error = "Failed to open file for reading!";
        return false;
    }
    // Read once and used for Content-Length, the progress total and the bound of the send loop;
    // these have to agree even if the file changes on disk.
    const int64_t size = file.GetSize();
    xHttpRequest request;
    BuildRequest(request, kHttpPut, "/document/upload/" + std::to_string(id),
                 "application/octet-stream", true);
    request.header.SetHeaderInt64("Content-Length", size);
    Stopwatch watch;
    // The progress counts are ints, so total and current size are clamped alike: for a file of 3
    // GB both end at 2147483647, and the progress still finishes full.
    SetTotalSize(static_cast<int>(std::min<int64_t>(size, INT32_MAX)));
    // The added "\r\n" is the empty line that ends an HTTP head; the file's bytes follow directly.
    std::string head = request.header.BuildRequestHead() + "\r\n";
    const bool head_sent = connection_.WriteString(head) == static_cast<int>(head.size());
    if (!SendUploadBody(file, size, head_sent, error)) {
        return false;
    }
    // Logged before the reply is read, so the line also appears for an upload the server then
    // refuses.
    log_transfer("Sent", "to", size, watch);
    xHttpResponse reply;
    if (!ReadResponse(reply, error, false)) {
        return false;
    }
    const int status = reply.header.GetStatusCode();
    // Any other status fails, 200 included, with a text such as "404 (Not Found)". The connection
    // is not closed here.
    if (status != kStatusCreated) {
        error = std::to_string(status) + " (" + reply.header.GetStatusText() + ")";
        return false;
    }
    return true;
}

bool SyncClientAdmin::Logout(std::string& error) {
    BusyScope busy(busy_);
    debug_log(5, "Sync::Logout\n");
    xHttpResponse reply;
    // Sent without keep-alive, as the connection is closed below whatever the answer. The result
    // is saved first, so a refused logout is still reported after the disconnect.
    bool ok = Call(kHttpPost, "/logout", nullptr, nullptr, false, reply, error);
    Disconnect();
    return ok;
}

bool SyncClientAdmin::Ping(std::string& error) {
    BusyScope busy(busy_);
    debug_log(5, "Sync::Ping\n");
    xHttpResponse reply;
    // Call connects first when needed, so a ping on a dropped connection tries a new one instead
    // of reporting the drop.
    return Call(kHttpPost, "/ping", nullptr, nullptr, true, reply, error);
}
