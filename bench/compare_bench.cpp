// "/document/compare" of a stored document against a client's copy with
// some notes changed, beside RapidJSON parsing the same request body, in the
// same process. See compare_bench.sh.
//
//   compare_bench WORK_DIR DOCUMENT PASSWORD RUNS CHANGED
//
// The document file is stored as an upload stores it; the client's copy is
// the "/document/tree" reply of the stored document with CHANGED notes,
// spread over the document, given another HTML hash and a later time. Each
// run times the whole compare handler on the prepared request (session
// check, body parse and checks, the comparison on the open document, the
// reply text) and, alternately, a RapidJSON parse of the same body
// (rapidjson::Document::Parse with its default flags). Medians are printed
// with their ratio.

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "document/standard_formats.h"
#include "net/http_message.h"
#include "net/server_url_dispatcher.h"
#include "net/ssl_socket.h"
#include "net/user_sessions.h"
#include "server/compare_route.h"
#include "server/open_documents.h"
#include "server/server_state.h"
#include "server/store_names.h"
#include "server/tree_route.h"

namespace {

double now_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int fail(const char* what) {
    std::fprintf(stderr, "compare_bench: %s\n", what);
    return 1;
}

// Calls |handler| as the route "/document/compare" would be called, with the
// session |session|; the reply's status.
int call_route(RequestHandler handler, const std::string& session, const std::string& body,
               xHttpResponse& response) {
    xHttpRequest request;
    request.header.SetUrl("/document/compare");
    request.header.SetHeader("Auth", "session=" + session);
    request.SetBody(body);
    xSSLSocket socket;
    handler(socket, request, response);
    return response.header.GetStatusCode();
}

// Stores |document| under a new DOCUMENTS row as an upload does; its id, or
// -1.
int64_t store_document(ServerState& state, const std::string& document, DocumentInfo& info) {
    info.name = "bench" + std::filesystem::path(document).extension().string();
    info.uid = "bench";
    const int64_t id = state.storage.AddDocument(info);
    const std::string temp = make_temp_file_path(state.temp_dir);
    std::filesystem::copy_file(document, temp);
    if (id < 0 || !state.storage.SetDocumentFile(id, temp)) {
        return -1;
    }
    return id;
}

// The client's copy: the stored outline (the tree route's reply) with
// |changed| notes, spread over the document, edited later on the client.
// False when the tree route fails; |count| the notes, |edited| those changed.
bool make_client_body(int64_t id, const std::string& password, const std::string& session,
                      int changed, std::string& body, int& count, int& edited) {
    rapidjson::StringBuffer selector;
    {
        rapidjson::Writer<rapidjson::StringBuffer> writer(selector);
        writer.StartObject();
        writer.Key("id");
        writer.Int64(id);
        writer.Key("password");
        writer.String(password.c_str());
        writer.EndObject();
    }
    xHttpResponse tree_reply;
    if (call_route(handle_document_tree, session, selector.GetString(), tree_reply) != 200) {
        fail("the tree route failed");
        return false;
    }
    rapidjson::Document client;
    client.Parse(tree_reply.GetBody().c_str());
    if (!client.IsObject() || !client.HasMember("notes")) {
        fail("the tree reply is no outline");
        return false;
    }
    rapidjson::Value& notes = client["notes"];
    count = static_cast<int>(notes.Size());
    const int step = std::max(1, count / changed);
    edited = 0;
    for (int i = 0; i < count && edited < changed; i += step, ++edited) {
        rapidjson::Value& note = notes[i];
        note["hash"].SetString("0000000000000000000000000000000000000000", client.GetAllocator());
        note["modified"].SetUint(note["modified"].GetUint() + 60);
    }
    client.AddMember("id", rapidjson::Value(static_cast<int>(id)), client.GetAllocator());
    client.AddMember("password", rapidjson::Value(password.c_str(), client.GetAllocator()),
                     client.GetAllocator());
    rapidjson::StringBuffer body_buffer;
    {
        rapidjson::Writer<rapidjson::StringBuffer> writer(body_buffer);
        client.Accept(writer);
    }
    body.assign(body_buffer.GetString(), body_buffer.GetSize());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s WORK_DIR DOCUMENT PASSWORD RUNS CHANGED\n", argv[0]);
        return 2;
    }
    const std::string work = argv[1];
    const std::string document = argv[2];
    const std::string password = argv[3];
    const int runs = std::max(1, std::atoi(argv[4]));
    const int changed = std::max(1, std::atoi(argv[5]));

    xHttpHeader::InitStatusTexts();
    register_document_formats();
    ServerState& state = server_state();
    std::filesystem::create_directories(work + "/sync/temp");
    if (!state.storage.Open(work + "/SyncServer.db", work + "/sync")) {
        return fail("cannot open the server database");
    }
    state.temp_dir = work + "/sync/temp";
    UserSessions sessions;
    const std::string session(64, '7');
    sessions.AddSession(session, 1, "admin", true);
    state.sessions = &sessions;

    DocumentInfo info;
    const int64_t id = store_document(state, document, info);
    if (id < 0) {
        return fail("cannot store the document");
    }
    std::string body;
    int count = 0;
    int edited = 0;
    if (!make_client_body(id, password, session, changed, body, count, edited)) {
        return 1;
    }

    // The first compare runs on the document the tree call opened; it checks
    // the reply and is timed apart from the runs that follow.
    xHttpResponse reply;
    double start = now_ms();
    if (call_route(handle_document_compare, session, body, reply) != 200) {
        return fail("the compare failed");
    }
    const double first = now_ms() - start;
    rapidjson::Document ops;
    ops.Parse(reply.GetBody().c_str());
    if (!ops.IsObject() || static_cast<int>(ops["operations"].Size()) != edited) {
        std::fprintf(stderr, "%s\n", reply.GetBody().substr(0, 400).c_str());
        return fail("the compare did not find exactly the changed notes");
    }

    std::vector<double> compare_ms;
    std::vector<double> parse_ms;
    size_t parsed_members = 0;
    for (int run = 0; run < runs; ++run) {
        xHttpResponse timed;
        start = now_ms();
        call_route(handle_document_compare, session, body, timed);
        compare_ms.push_back(now_ms() - start);

        start = now_ms();
        rapidjson::Document peer;
        peer.Parse(body.c_str());
        parse_ms.push_back(now_ms() - start);
        parsed_members += peer.MemberCount();
    }
    close_all_documents();
    state.sessions = nullptr;

    const double ours = median(compare_ms);
    const double peer = median(parse_ms);
    std::printf("%s: %d notes, %d changed, request body %zu bytes, %d operations\n",
                info.name.c_str(), count, edited, body.size(), edited);
    std::printf("  first compare (document open):      %8.2f ms\n", first);
    std::printf("  compare handler, median of %d:      %8.2f ms\n", runs, ours);
    std::printf("  RapidJSON parse of the body:        %8.2f ms\n", peer);
    std::printf("  ratio compare / parse:              %8.2f (goal: 2 or less)\n", ours / peer);
    return parsed_members > 0 ? 0 : 1;
}
