// The longest run between two safe points of a handler's long work, each
// path called directly on large input (see checkpoint_gap_bench.sh): a
// turn on this thread notes the thread's CPU time at each checkpoint; the longest gap
// (from the start to the first, between two, from the last to the end) is
// the longest the other handlers could wait for this one's token. Beside
// each path, the same bytes copied by memcpy in one stretch (the peer: what
// a path without safe points holds the token for at the least); the ratio
// is gap / goal (4 ms).
//
//   checkpoint_gap_bench WORK_DIR NOTES
//
// The documents are made here: one of NOTES notes (the generated shape of
// qb_make_document) and one with a note of 100 MB of text.

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <time.h>
#include <algorithm>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "document/document_walk.h"
#include "document/note_document.h"
#include "document/standard_formats.h"
#include "foundation/handler_turn.h"
#include "foundation/scratch_file.h"
#include "net/body_budget.h"
#include "net/gzip_coder.h"
#include "net/http_message.h"
#include "net/reply_room.h"
#include "net/server_request.h"
#include "net/server_url_dispatcher.h"
#include "net/ssl_socket.h"
#include "net/user_sessions.h"
#include "server/attachment_routes.h"
#include "server/compare_route.h"
#include "server/note_routes.h"
#include "server/open_documents.h"
#include "server/property_routes.h"
#include "server/route_support.h"
#include "server/server_state.h"
#include "server/store_names.h"
#include "server/tree_route.h"

namespace {

// The thread's own CPU time: on a shared machine the wall clock would count
// the time the kernel gave other processes too.
struct Clock {
    using time_point = std::chrono::nanoseconds;
    static time_point now() {
        timespec ts{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    }
};

constexpr int64_t kMiB = 1024 * 1024;
constexpr double kGoalMs = 4.0;

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Notes the time of each checkpoint; never gives its token away.
class GapTurn : public HandlerTurn {
  public:
    void Start() {
        last_ = Clock::now();
        longest_ = 0;
        count_ = 0;
    }
    void Checkpoint() override {
        const Clock::time_point now = Clock::now();
        longest_ = std::max(longest_, ms_between(last_, now));
        last_ = now;
        ++count_;
    }
    void End() { Checkpoint(); }
    bool Release() override { return false; }
    void Retake() override {}
    int64_t WaitedUs() const override { return 0; }

    double longest() const { return longest_; }
    int64_t count() const { return count_ - 1; }  // End's is none

  private:
    Clock::time_point last_;
    double longest_ = 0;
    int64_t count_ = 0;
};

// The same bytes copied in one stretch.
double memcpy_ms(int64_t bytes) {
    bytes = std::max<int64_t>(bytes, 1);
    std::vector<char> from(static_cast<size_t>(bytes), 'x');
    std::vector<char> to(static_cast<size_t>(bytes));
    const Clock::time_point start = Clock::now();
    std::memcpy(to.data(), from.data(), from.size());
    const double ms = ms_between(start, Clock::now());
    return to[static_cast<size_t>(bytes / 2)] == 'x' ? ms : -1;
}

// Runs |work| with the gap turn installed, prints its line.
void measure(const char* name, int64_t bytes, const std::function<void()>& work) {
    GapTurn turn;
    HandlerTurn::SetCurrent(&turn);
    const Clock::time_point start = Clock::now();
    turn.Start();
    work();
    turn.End();
    const double total = ms_between(start, Clock::now());
    HandlerTurn::SetCurrent(nullptr);
    const double peer = memcpy_ms(bytes);
    std::printf(
        "%-44s %9.1f ms %7lld checkpoints  longest gap %7.2f ms  (memcpy of %4lld MiB "
        "%6.2f ms)  gap/goal %5.2f\n",
        name, total, static_cast<long long>(turn.count()), turn.longest(),
        static_cast<long long>(bytes / kMiB), peer, turn.longest() / kGoalMs);
}

int fail(const char* what) {
    std::fprintf(stderr, "checkpoint_gap_bench: %s\n", what);
    return 1;
}

std::string session_id() {
    return std::string(64, '7');
}

// A request as the route receives it, body set.
void prepare_request(xHttpRequest& request, const std::string& body, bool gzip) {
    request.header.SetUrl("/bench");
    request.header.SetHeader("Auth", "session=" + session_id());
    if (gzip) {
        request.header.SetHeader("Accept-Encoding", "gzip");
    }
    request.SetBody(body);
}

// Runs the route's handler on a prepared request; its body is freed after
// it, within the run, as the server's runner frees it.
int run_route(RequestHandler handler, xHttpRequest& request, xHttpResponse& response) {
    xSSLSocket socket;
    handler(socket, request, response);
    request.DropBody();
    return response.header.GetStatusCode();
}

int call_route(RequestHandler handler, const std::string& body, xHttpResponse& response,
               bool gzip = false) {
    xHttpRequest request;
    prepare_request(request, body, gzip);
    return run_route(handler, request, response);
}

// measure() of a route on a request prepared before it.
void measure_route(const char* name, int64_t bytes, RequestHandler handler, const std::string& body,
                   bool gzip = false) {
    xHttpRequest request;
    prepare_request(request, body, gzip);
    xHttpResponse response;
    measure(name, bytes, [&] { run_route(handler, request, response); });
}

// Stores |path| under a new DOCUMENTS row as an upload does; its id, or -1.
int64_t store_document(ServerState& state, const std::string& path, const std::string& name) {
    DocumentInfo info;
    info.name = name;
    info.uid = name;
    const int64_t id = state.storage.AddDocument(info);
    const std::string temp = make_temp_file_path(state.temp_dir);
    std::filesystem::copy_file(path, temp);
    if (id < 0 || !state.storage.SetDocumentFile(id, temp)) {
        return -1;
    }
    return id;
}

bool save(NoteDocument& doc, const std::string& path) {
    DocumentWalk walk;
    walk.Init(&doc, nullptr, kWalkAll, -1, false);
    return doc.Save(path, walk, false, 0, "", "", 0, 0, true) == kSaveOk;
}

// NOTES notes in the generated shape (ten at the top, ten under each).
bool make_many_notes(const std::string& path, int count) {
    NoteDocument doc;
    doc.title = "Generated";
    doc.ReserveNodes(count);
    doc.SetBatchMode(true);
    for (int i = 0; i < count; ++i) {
        const std::string parent = i < 10 ? std::string() : doc.notes[(i - 10) / 10].id;
        NoteNode& note = doc.notes[doc.InsertNote(parent, -1, true, false)];
        note.SetTitle(("Note " + std::to_string(i)).c_str());
        note.SetText(("Text of note " + std::to_string(i) + ".").c_str(), "", "", false);
        note.date_created = note.date_modified = 1600000000 + i;
        note.UpdateHashes();
    }
    doc.SetBatchMode(false);
    return save(doc, path);
}

// One note of |bytes| of text.
bool make_large_note(const std::string& path, int64_t bytes) {
    NoteDocument doc;
    doc.title = "Large";
    NoteNode& note = doc.notes[doc.InsertNote("", -1)];
    note.SetTitle("Large");
    std::string text(static_cast<size_t>(bytes), 'w');
    for (size_t i = 80; i < text.size(); i += 81) {
        text[i] = ' ';
    }
    note.SetText(text.c_str(), "", "", false);
    note.UpdateHashes();
    return save(doc, path);
}

std::string selector(int64_t id, const std::string& more = "") {
    return "{\"id\":" + std::to_string(id) + ",\"password\":\"\"" + more + "}";
}

// The client's copy for a compare: the tree route's reply with the
// selector's members.
bool compare_body(int64_t id, std::string& body) {
    xHttpResponse tree;
    if (call_route(handle_document_tree, selector(id), tree) != 200) {
        return false;
    }
    rapidjson::Document client;
    client.Parse(tree.GetBody().c_str());
    if (!client.IsObject()) {
        return false;
    }
    client.AddMember("id", rapidjson::Value(static_cast<int>(id)), client.GetAllocator());
    client.AddMember("password", "", client.GetAllocator());
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    client.Accept(writer);
    body.assign(buffer.GetString(), buffer.GetSize());
    return true;
}

// The ID of the document's first note.
bool first_note_id(int64_t id, std::string& note_id) {
    xHttpResponse tree;
    if (call_route(handle_document_tree, selector(id), tree) != 200) {
        return false;
    }
    rapidjson::Document outline;
    outline.Parse(tree.GetBody().c_str());
    if (!outline.IsObject() || !outline.HasMember("notes") || outline["notes"].Empty()) {
        return false;
    }
    note_id = outline["notes"][0]["id"].GetString();
    return true;
}

// A properties write of |bytes| or so: pairs of 1000-character texts.
std::string properties_body(int64_t id, int64_t bytes) {
    const std::string value(1000, 'v');
    std::string list;
    for (int i = 0; static_cast<int64_t>(list.size()) < bytes; ++i) {
        list += list.empty() ? "" : ",";
        list += "{\"name\":\"p" + std::to_string(i) + "\",\"value\":\"" + value + "\"}";
    }
    return selector(id, ",\"props_modified\":1,\"properties\":[" + list + "]");
}

void net_paths(const std::string& work) {
    const std::string large(static_cast<size_t>(100 * kMiB), 'b');
    {
        ServerRequest r(0, 0, kInvalidSocket, 1);
        r.spill = std::make_unique<ScratchFile>();
        r.spill->Open(work);
        r.spill->Append(large.data(), static_cast<size_t>(24 * kMiB));
        measure("spilled body read back (24 MiB)", 24 * kMiB, [&] { r.LoadSpill(); });
    }
    {
        BodyBudget memory(kMiB);
        BodyBudget disk(1024 * kMiB);
        ReplyRoom where{&memory, &disk, work, nullptr, nullptr, 0};
        std::string body = large;
        std::shared_ptr<ReplyBodySource> source;
        BodyReservation room("bench");
        measure("reply placed in a scratch file (100 MB)", 100 * kMiB,
                [&] { place_reply_body(where, "bench", body, source, room); });
    }
    {
        std::string coded;
        GzipCoder().Compress(large, coded, 6, GzipCoder::kGzip);
        xHttpRequest request;
        request.header.SetHeader("Content-Encoding", "gzip");
        request.SetReceivedBody(coded);
        measure("gzip body inflated (to 100 MB)", 100 * kMiB, [&] { request.GetBody(); });
    }
}

void route_paths(int64_t many_id, int64_t large_id, int64_t small_id) {
    xHttpResponse reply;
    // Opened once: the runs below work on open documents.
    call_route(handle_document_tree, selector(many_id), reply);
    call_route(handle_document_tree, selector(large_id), reply);
    call_route(handle_document_tree, selector(small_id), reply);

    std::string body;
    if (compare_body(many_id, body)) {
        const int64_t size = static_cast<int64_t>(body.size());
        measure("JSON body parsed (compare body)", size, [&] {
            rapidjson::Document doc;
            parse_json_text(body, doc);
        });
        measure_route("compare route (body of the tree)", size, handle_document_compare, body);
    }
    measure_route("tree route", static_cast<int64_t>(body.size()), handle_document_tree,
                  selector(many_id));
    const std::string properties = properties_body(small_id, 24 * kMiB);
    measure_route("properties write (24 MiB body)", 24 * kMiB, handle_document_properties_write,
                  properties);
    measure_route("properties read (24 MiB of them)", 24 * kMiB, handle_document_properties,
                  selector(small_id));
    std::string note_id;
    std::string small_note_id;
    if (!first_note_id(large_id, note_id) || !first_note_id(small_id, small_note_id)) {
        std::fprintf(stderr, "no note in a document\n");
        return;
    }
    const std::string note = ",\"note\":\"" + note_id + "\"";
    const std::string small_note = ",\"note\":\"" + small_note_id + "\"";
    const std::string data(static_cast<size_t>(18 * kMiB), 'A');  // 24 MiB of base64
    const std::string attachment =
        selector(small_id, small_note +
                               ",\"pos\":0,\"title\":\"a\",\"created\":1,\"size\":1,\"hash\":\"h\","
                               "\"data\":\"" +
                               data + "\"");
    measure_route("attachment create (18 MiB body)", 24 * kMiB,
                  handle_document_note_attachment_create, attachment);
    measure_route("attachment read (13.5 MB of data)", 24 * kMiB, handle_document_note_attachment,
                  selector(small_id, small_note + ",\"pos\":0"));
    measure_route("note read (100 MB of text)", 100 * kMiB, handle_document_note,
                  selector(large_id, note));
    measure_route("note read, gzip (100 MB of text)", 100 * kMiB, handle_document_note,
                  selector(large_id, note), true);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s WORK_DIR NOTES\n", argv[0]);
        return 2;
    }
    const std::string work = argv[1];
    const int notes = std::max(1, std::atoi(argv[2]));
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    xHttpHeader::InitStatusTexts();
    register_document_formats();
    ServerState& state = server_state();
    std::filesystem::create_directories(work + "/sync/temp");
    if (!state.storage.Open(work + "/SyncServer.db", work + "/sync")) {
        return fail("cannot open the server database");
    }
    state.temp_dir = work + "/sync/temp";
    UserSessions sessions;
    sessions.AddSession(session_id(), 1, "admin", true);
    state.sessions = &sessions;

    net_paths(state.temp_dir);

    if (!make_many_notes(work + "/many.qbd", notes) ||
        !make_large_note(work + "/large.qbd", 100 * kMiB) ||
        !make_large_note(work + "/small.qbd", 100)) {
        return fail("cannot make the documents");
    }
    const int64_t many_id = store_document(state, work + "/many.qbd", "many.qbd");
    const int64_t large_id = store_document(state, work + "/large.qbd", "large.qbd");
    const int64_t small_id = store_document(state, work + "/small.qbd", "small.qbd");
    if (many_id < 0 || large_id < 0 || small_id < 0) {
        return fail("cannot store the documents");
    }
    route_paths(many_id, large_id, small_id);
    close_all_documents();
    state.sessions = nullptr;
    return 0;
}
