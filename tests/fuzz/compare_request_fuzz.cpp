// The compare on a client's description as a client sends it: the body read
// and checked in one pass (and held against the routes' tree parse), and, when
// it is accepted, compared with a small stored document (a subtree, a clone,
// attachments with and without codes, deleted notes and codes, a deletion
// log). The walks must end and stay inside their data (the sanitizers watch
// it), and the reply must be JSON that parses again.

#include <rapidjson/document.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "document/note_document.h"
#include "net/http_message.h"
#include "net/reply_text.h"
#include "server/compare_request.h"
#include "server/document_compare.h"
#include "server/route_support.h"
#include "server/server_storage.h"

namespace {

// The operations as JSON, written as by a request without room to take.
std::string operations_json(const std::vector<CompareOperation>& ops) {
    const xHttpRequest request;
    ReplyText text(request);
    operations_to_json(ops, text);
    return text.Take();
}

void add_note(NoteDocument& doc, const char* id, const char* parent, int position, const char* hash,
              int attachments) {
    NoteNode note;
    note.id = id;
    note.parent_id = parent;
    note.position = position;
    note.title = std::string("title ") + id;
    note.html_hash = hash;
    note.date_modified = 1000 + position;
    for (int i = 0; i < attachments; ++i) {
        AttachmentInfo att;
        att.title = "file" + std::to_string(i);
        att.hash = "h" + std::to_string(i);
        att.code = i == 0 ? "" : "code" + std::to_string(i);
        note.attachments.push_back(att);
    }
    note.has_attachments = attachments > 0;
    doc.AppendNode(note, true, false);
}

struct Fixture {
    Fixture() {
        dir =
            (std::filesystem::temp_directory_path() / ("compare_fuzz_" + std::to_string(getpid())))
                .string();
        std::filesystem::create_directories(dir);
        if (!storage.Open(dir + "/SyncServer.db", dir + "/sync")) {
            std::abort();
        }
        storage.LogNoteDelete(1, 1, "D", 5000);
        storage.LogAttachmentDelete(1, 1, "B", 1, "h1", 0);
        add_note(doc, "A", "", 0, "ha", 0);
        add_note(doc, "A1", "A", 0, "h1", 2);
        add_note(doc, "A2", "A", 1, "h2", 0);
        add_note(doc, "B", "", 1, "hb", 3);
        add_note(doc, "C", "", 2, "", 0);
        doc.notes.back().clone_source_id = "A1";
        doc.deleted_note_ids = {"X", "Y"};
        doc.deleted_attachment_ids = {"code2", ""};
        doc.title = "Doc";
        doc.prop_modified = 100;
    }
    ~Fixture() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::string dir;
    ServerStorage storage;
    NoteDocument doc;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture fixture;
    const std::string text(reinterpret_cast<const char*>(data), size);
    ClientDescription client;
    std::string error;
    const ReadResult result = client.Read(text, error);

    // The reference: the routes' tree parse with the depth limit. Where the
    // reader took the text as JSON or refused it as such, the tree parse
    // must agree; a description taken must match the tree's first members.
    rapidjson::Document tree;
    const bool within = json_depth_within(text, kMaxJsonDepth);
    if (within) {
        parse_json_text(text, tree);
    }
    const bool json = within && !tree.HasParseError();
    if (result != ReadResult::kRefused && json != (result == ReadResult::kOk)) {
        std::abort();
    }
    if (result != ReadResult::kOk) {
        return 0;
    }
    const rapidjson::Value& notes = tree["notes"];
    if (!tree["id"].IsInt() || tree["id"].GetInt() != client.document_id() ||
        notes.Size() != client.notes().size()) {
        std::abort();
    }
    for (rapidjson::SizeType i = 0; i < notes.Size(); ++i) {
        const rapidjson::Value& id = notes[i]["id"];
        auto list = notes[i].FindMember("attachments");
        const size_t attachments = list == notes[i].MemberEnd() ? 0 : list->value.Size();
        if (std::string_view(id.GetString(), id.GetStringLength()) != client.notes()[i].id ||
            attachments != client.notes()[i].attachments.size()) {
            std::abort();
        }
    }

    std::vector<CompareOperation> ops;
    compare_documents(fixture.doc, 1, client, fixture.storage, ops);
    rapidjson::Document reply;
    reply.Parse(operations_json(ops).c_str());
    if (reply.HasParseError() || reply["operations"].Size() != ops.size()) {
        std::abort();
    }
    return 0;
}
