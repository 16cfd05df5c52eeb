/*
 * Tests the comparison of a client's description of a document with the server's copy, and the
 * reader that turns the request's JSON into that description. Table cases give both sides as rows:
 * build_server turns one set into a NoteDocument, client_json writes the other as a request, and
 * Compare reads that request and runs compare_documents against the storage, whose OPERATIONS
 * table holds logged deletions. The resulting operations are compared as a whole list, so their
 * order counts too. Further tests cover the room the list asks for while it grows, the JSON it is
 * written as, and the reader by itself with refused, malformed and deeply nested input.
 */
#include "server/document_compare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "document/note_document.h"
#include "net/http_message.h"
#include "net/reply_text.h"
#include "server/compare_request.h"
#include "server/route_support.h"
#include "server/server_storage.h"
#include "tests/server/server_test_util.h"

namespace {

// The operations as JSON, written as by a request without room to take.
std::string operations_json(const std::vector<CompareOperation>& ops) {
    const xHttpRequest request;
    ReplyText text(request);
    operations_to_json(ops, text);
    return text.Take();
}

using qbtest::TempDir;

// The same number stands as the id in client_json and as DOC_ID in the logged deletions. The case
// that logs a deletion for document 8 relies on it being a different one.
constexpr int64_t kDocId = 7;

// The place in the list matters as well: client_json writes it as idx, and the operations report
// it as pos. An empty code means an attachment without one, and the request then omits the member.
struct Att {
    std::string title;
    std::string hash;
    std::string code;
};

// One note of either side: the server's are built into a NoteDocument, the
// client's written as the request's JSON.
struct Row {
    std::string id;
    std::string pid;
    int pos = 0;
    uint32_t modified = 0;
    std::string title;
    std::string hash;
    // The default lets rows without attachments be written with six values.
    std::vector<Att> atts = {};
};

// Nothing is escaped, so the rows' texts must hold no quotes, backslashes or control characters.
std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// The extra text lands between the title and the notes, so it has to begin with a comma, as in
// ",\"props_modified\":10".
std::string client_json(const std::vector<Row>& rows, const std::string& extra = "",
                        const std::string& title = "Doc") {
    std::string out =
        "{\"id\":7,\"password\":\"\",\"title\":" + quoted(title) + extra + ",\"notes\":[";
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        out += i ? "," : "";
        out += "{\"id\":" + quoted(r.id) + ",\"pid\":" + quoted(r.pid) +
               ",\"pos\":" + std::to_string(r.pos) +
               ",\"cloneof\":\"\",\"modified\":" + std::to_string(r.modified) +
               ",\"title\":" + quoted(r.title) + ",\"hash\":" + quoted(r.hash) +
               ",\"attachments\":[";
        for (size_t k = 0; k < r.atts.size(); ++k) {
            out += k ? "," : "";
            out +=
                "{\"idx\":" + std::to_string(k) + ",\"name\":" + quoted(r.atts[k].title) +
                ",\"size\":1,\"hash\":" + quoted(r.atts[k].hash) +
                (r.atts[k].code.empty() ? std::string() : ",\"code\":" + quoted(r.atts[k].code)) +
                "}";
        }
        out += "]}";
    }
    return out + "]}";
}

void build_server(NoteDocument& doc, const std::vector<Row>& rows) {
    // Clearing first lets a test build one document twice. It also means that deleted IDs,
    // bookmarks and the like must be added after this call, not before.
    doc.Clear();
    doc.title = "Doc";
    // The property time that decides document-level values: a request giving 500 or more wins, one
    // giving less or none loses.
    doc.prop_modified = 500;
    for (const Row& r : rows) {
        NoteNode note;
        note.id = r.id;
        note.parent_id = r.pid;
        note.position = r.pos;
        note.date_modified = r.modified;
        note.title = r.title;
        note.html_hash = r.hash;
        for (const Att& a : r.atts) {
            AttachmentInfo att;
            att.title = a.title;
            att.hash = a.hash;
            att.code = a.code;
            note.attachments.push_back(att);
        }
        note.has_attachments = !r.atts.empty();
        // A fatal check leaves only this helper, not the test that called it; the row's ID in the
        // message tells which note was not taken.
        ASSERT_TRUE(doc.AppendNode(note, true, false)) << r.id;
    }
}

using Op = CompareOperation;

// A{A1, A2}, B: the server document most cases start from.
const std::vector<Row> kServer = {
    {"A", "", 0, 100, "A", "ha"},
    {"A1", "A", 0, 100, "A1", "h1"},
    {"A2", "A", 1, 100, "A2", "h2"},
    {"B", "", 1, 200, "B", "hb"},
};

// The two sides, the expected list and whatever else marks notes or attachments as deleted. The
// members with defaults come last so that most cases can stop after the expected list.
struct Case {
    const char* name;
    std::vector<Row> server;
    std::vector<Row> client;
    // The values of an operation are its kind, note ID, parent ID, position, whether the server's
    // side prevails, time and title. For an attachment the parent's slot holds its code and the
    // position is its place in the note, so {"N", "ca", 0, true, ...} is the server's first
    // attachment of note N.
    std::vector<Op> expected;
    std::string extra = "";  // more members of the request
    // These two sets go into the server's document, while operations_sql fills the storage. A
    // deletion can be known from either source, and the cases try them separately.
    std::vector<std::string> deleted_ids = {};
    std::vector<std::string> deleted_codes = {};
    std::string operations_sql = "";  // rows of OPERATIONS
};

class DocumentCompareTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so no test compares against a
        // storage that did not open.
        ASSERT_TRUE(storage_.Open(dir_.File("SyncServer.db"), dir_.File("sync")));
    }

    std::vector<Op> Compare(NoteDocument& doc, const std::string& json) {
        ClientDescription client;
        std::string error;
        // A request that cannot be read is reported with the reader's own message; the comparison
        // still runs, so a mismatch may follow from this first failure.
        EXPECT_EQ(client.Read(json, error), ReadResult::kOk) << error;
        std::vector<Op> ops;
        // No room callback is passed, so the table cases get the full list without any limit.
        compare_documents(doc, kDocId, client, storage_, ops);
        return ops;
    }

    void Run(const Case& c) {
        SCOPED_TRACE(c.name);
        // All cases of a table share one database, so rows left by the previous case are deleted
        // before this case's are inserted. The expected empty output means that the command
        // reported nothing.
        ASSERT_EQ(qbtest::sqlite3_cli(dir_.File("SyncServer.db"),
                                      "DELETE FROM OPERATIONS;" + c.operations_sql),
                  "");
        NoteDocument doc;
        build_server(doc, c.server);
        // The sets are filled after build_server, which clears the document.
        doc.deleted_note_ids.insert(c.deleted_ids.begin(), c.deleted_ids.end());
        doc.deleted_attachment_ids.insert(c.deleted_codes.begin(), c.deleted_codes.end());
        EXPECT_EQ(Compare(doc, client_json(c.client, c.extra)), c.expected);
    }

    // Members are destroyed in reverse order, so storage_ goes before the directory that holds its
    // files.
    TempDir dir_;
    ServerStorage storage_;
};

// Worked out by hand from the rules: the server wins a note when the client's
// time is not later; a document value when the server's property time (500
// here) is later; missing and deleted subtrees are reported by their top.
TEST_F(DocumentCompareTest, GoldenTableOfNoteOperations) {
    // Take the title case: B has time 200 on the server and 250 on the client. The hashes are
    // equal, so no contents operation appears, but the times differ, which gives a properties
    // operation, and the titles differ, which gives a title operation. As 250 is later than 200
    // the client wins, so both carry false, 250 and the client's title "B2". With the client at
    // 150 and equal titles, one properties operation remains, carrying true and the server's 200.
    const std::vector<Case> cases = {
        {"identical copies", kServer, kServer, {}},
        {"client has nothing: the server's top-level notes only",
         kServer,
         {},
         {{kOpNoteMissing, "A", "", 0, true, 100, "A"},
          {kOpNoteMissing, "B", "", 1, true, 200, "B"}}},
        {"a subtree the client lacks is reported by its top",
         kServer,
         {kServer[3]},
         {{kOpNoteMissing, "A", "", 0, true, 100, "A"}}},
        {"contents differ at equal times: the server wins",
         kServer,
         {kServer[0], kServer[1], kServer[2], {"B", "", 1, 200, "B", "other"}},
         {{kOpNoteContents, "B", "", 1, true, 200, "B"}}},
        {"contents differ, the client changed later: the client wins",
         kServer,
         {kServer[0], kServer[1], kServer[2], {"B", "", 1, 201, "B", "other"}},
         {{kOpNoteContents, "B", "", 1, false, 201, "B"}}},
        {"equal hashes, earlier client time: properties, the server wins",
         kServer,
         {kServer[0], kServer[1], kServer[2], {"B", "", 1, 150, "B", "hb"}},
         {{kOpNoteProperties, "B", "", 1, true, 200, "B"}}},
        {"another position at equal times is no move",
         kServer,
         {kServer[0], {"A1", "A", 1, 100, "A1", "h1"}, {"A2", "A", 0, 100, "A2", "h2"}, kServer[3]},
         {}},
        {"another position and another time: properties and a move",
         kServer,
         {kServer[0], {"A1", "A", 1, 300, "A1", "h1"}, kServer[2], kServer[3]},
         {{kOpNoteProperties, "A1", "A", 1, false, 300, "A1"},
          {kOpNoteMoved, "A1", "A", 1, false, 300, "A1"}}},
        {"another parent is a move whatever the times",
         kServer,
         {kServer[0], {"A1", "B", 0, 100, "A1", "h1"}, kServer[2], kServer[3]},
         {{kOpNoteMoved, "A1", "A", 0, true, 100, "A1"}}},
        {"title differs, the client later: title and properties",
         kServer,
         {kServer[0], kServer[1], kServer[2], {"B", "", 1, 250, "B2", "hb"}},
         {{kOpNoteProperties, "B", "", 1, false, 250, "B2"},
          {kOpNoteTitle, "B", "", 1, false, 250, "B2"}}},
        {"a client note in the deleted-ID set is deleted whatever its time",
         kServer,
         {kServer[0], kServer[1], kServer[2], kServer[3], {"C", "", 2, 99999, "C", "hc"}},
         {{kOpNoteDeleted, "C", "", 2, true, 99999, "C"}},
         "",
         {"C"}},
        {"a deletion logged at the note's time does not count",
         kServer,
         {kServer[0], kServer[1], kServer[2], kServer[3], {"C", "", 2, 400, "C", "hc"}},
         {{kOpNoteMissing, "C", "", 2, false, 400, "C"}},
         "",
         {},
         {},
         "INSERT INTO OPERATIONS (OP_ID,USER_ID,DOC_ID,NOTE_ID,OP_DATE) VALUES (2,1,7,'C',400);"},
        {"a deletion logged after the note's time does",
         kServer,
         {kServer[0], kServer[1], kServer[2], kServer[3], {"C", "", 2, 399, "C", "hc"}},
         {{kOpNoteDeleted, "C", "", 2, true, 399, "C"}},
         "",
         {},
         {},
         "INSERT INTO OPERATIONS (OP_ID,USER_ID,DOC_ID,NOTE_ID,OP_DATE) VALUES (2,1,7,'C',400);"},
        {"a deletion of another document does not count",
         kServer,
         {kServer[0], kServer[1], kServer[2], kServer[3], {"C", "", 2, 399, "C", "hc"}},
         {{kOpNoteMissing, "C", "", 2, false, 399, "C"}},
         "",
         {},
         {},
         "INSERT INTO OPERATIONS (OP_ID,USER_ID,DOC_ID,NOTE_ID,OP_DATE) VALUES (2,1,8,'C',400);"},
        {"a client subtree listed parent first: its top alone",
         kServer,
         {kServer[0],
          kServer[1],
          kServer[2],
          kServer[3],
          {"C", "", 2, 1, "C", "hc"},
          {"C1", "C", 0, 1, "C1", "h"},
          {"C2", "C1", 0, 1, "C2", "h"}},
         {{kOpNoteMissing, "C", "", 2, false, 1, "C"}}},
        {"a client subtree listed children first: each child before its parent by itself",
         kServer,
         {kServer[0],
          kServer[1],
          kServer[2],
          kServer[3],
          {"C2", "C1", 0, 1, "C2", "h"},
          {"C1", "C", 0, 1, "C1", "h"},
          {"C", "", 2, 1, "C", "hc"}},
         {{kOpNoteMissing, "C2", "C1", 0, false, 1, "C2"},
          {kOpNoteMissing, "C1", "C", 0, false, 1, "C1"},
          {kOpNoteMissing, "C", "", 2, false, 1, "C"}}},
        {"a deleted subtree: its top alone",
         kServer,
         {kServer[0],
          kServer[1],
          kServer[2],
          kServer[3],
          {"D", "", 2, 1, "D", "hd"},
          {"D1", "D", 0, 1, "D1", "h"}},
         {{kOpNoteDeleted, "D", "", 2, true, 1, "D"}},
         "",
         {"D", "D1"}},
        {"a note both sides lack under a deleted one is reported as missing",
         kServer,
         {kServer[0],
          kServer[1],
          kServer[2],
          kServer[3],
          {"D", "", 2, 1, "D", "hd"},
          {"N", "D", 0, 1, "N", "h"}},
         {{kOpNoteDeleted, "D", "", 2, true, 1, "D"}, {kOpNoteMissing, "N", "D", 0, false, 1, "N"}},
         "",
         {"D"}},
    };
    // For logged deletions the bound is strict. With a row logged at 400, client note C of time
    // 399 counts as deleted, while C of time 400 counts as changed since and is offered to the
    // server as missing there. The deleted-ID set has no time to weigh, so C of time 99999 is
    // still deleted.
    for (const Case& c : cases) {
        Run(c);
    }
}

TEST_F(DocumentCompareTest, GoldenTableOfAttachmentOperations) {
    // The places 0, 1 and 2 of these attachments are the positions the expected operations name.
    // The third has no code, so it cannot be matched, and each side that holds it reports it.
    const std::vector<Row> server = {
        {"N",
         "",
         0,
         100,
         "Note",
         "h",
         {{"a.txt", "ha", "ca"}, {"b.txt", "hb", "cb"}, {"none.txt", "hn", ""}}},
    };
    const Row same = server[0];
    // Describes b.txt by note N, place 1 and hash 'hb', without a code. It therefore covers the
    // server's second attachment, and equally a client attachment without a code that has the same
    // place and hash.
    const std::string del_b =
        "INSERT INTO OPERATIONS (OP_ID,USER_ID,DOC_ID,NOTE_ID,OP_DATE,POS1,VALUE1) VALUES "
        "(7,1,7,'N',1,1,'hb');";
    // In the third case the client's note is later, 300 against 100, and renamed to "Mine". The
    // attachments go both ways: the server's three carry true and its time 100, the client's c.txt
    // carries false and 300. All four are labelled with the title "Mine", also those that come
    // from the server.
    const std::vector<Case> cases = {
        {"the same attachments by code; code-less ones never match",
         server,
         {same},
         {{kOpAttachmentMissing, "N", "", 2, true, 100, "Note (none.txt)"},
          {kOpAttachmentMissing, "N", "", 2, false, 100, "Note (none.txt)"}}},
        {"matched by code, not by place or title",
         server,
         {{"N", "", 0, 100, "Note", "h", {{"x", "ha2", "cb"}, {"y", "hb2", "ca"}}}},
         {{kOpAttachmentMissing, "N", "", 2, true, 100, "Note (none.txt)"}}},
        {"server-only attachments go to the client; client-only ones to the server",
         server,
         {{"N", "", 0, 300, "Mine", "h", {{"c.txt", "hc", "cc"}}}},
         {{kOpNoteProperties, "N", "", 0, false, 300, "Mine"},
          {kOpNoteTitle, "N", "", 0, false, 300, "Mine"},
          {kOpAttachmentMissing, "N", "ca", 0, true, 100, "Mine (a.txt)"},
          {kOpAttachmentMissing, "N", "cb", 1, true, 100, "Mine (b.txt)"},
          {kOpAttachmentMissing, "N", "", 2, true, 100, "Mine (none.txt)"},
          {kOpAttachmentMissing, "N", "cc", 0, false, 300, "Mine (c.txt)"}}},
        {"a server attachment whose deletion is logged (note, place, hash) is passed over",
         server,
         {{"N", "", 0, 100, "Note", "h", {{"a.txt", "ha", "ca"}, {"none.txt", "hn", ""}}}},
         {{kOpAttachmentMissing, "N", "", 2, true, 100, "Note (none.txt)"},
          {kOpAttachmentMissing, "N", "", 1, false, 100, "Note (none.txt)"}},
         "",
         {},
         {},
         del_b},
        {"a client attachment with a code in the deleted set is deleted on the client",
         {{"N", "", 0, 100, "Note", "h", {{"a.txt", "ha", "ca"}}}},
         {{"N", "", 0, 100, "Note", "h", {{"a.txt", "ha", "ca"}, {"gone", "hg", "cg"}}}},
         {{kOpAttachmentDeleted, "N", "cg", 1, true, 100, "Note (gone)"}},
         "",
         {},
         {"cg"}},
        {"a code-less client attachment with a logged deletion is deleted on the client",
         {{"N", "", 0, 100, "Note", "h", {{"a.txt", "ha", "ca"}}}},
         {{"N", "", 0, 100, "Note", "h", {{"a.txt", "ha", "ca"}, {"b.txt", "hb", ""}}}},
         {{kOpAttachmentDeleted, "N", "", 1, true, 100, "Note (b.txt)"}},
         "",
         {},
         {},
         del_b},
        {"an empty code in the deleted set deletes nothing",
         {{"N", "", 0, 100, "Note", "h", {{"a.txt", "ha", "ca"}}}},
         {{"N", "", 0, 100, "Note", "h", {{"a.txt", "ha", "ca"}, {"b.txt", "hb", ""}}}},
         {{kOpAttachmentMissing, "N", "", 1, false, 100, "Note (b.txt)"}},
         "",
         {},
         {""}},
        {"a server attachment with a code in the deleted set is passed over",
         server,
         {{"N", "", 0, 100, "Note", "h", {{"a.txt", "ha", "ca"}, {"none.txt", "hn", ""}}}},
         {{kOpAttachmentMissing, "N", "", 2, true, 100, "Note (none.txt)"},
          {kOpAttachmentMissing, "N", "", 1, false, 100, "Note (none.txt)"}},
         "",
         {},
         {"cb"}},
    };
    // The empty string in the deleted set needs its own case: looked up like any other code, it
    // would match every attachment without one and delete b.txt on the client instead of offering
    // it to the server.
    for (const Case& c : cases) {
        Run(c);
    }
}

// Both sides hold the same notes here, so the lists consist of document operations alone, in the
// order title, read-only, bookmarks, custom properties. Such operations name no note: the IDs are
// empty and the position is -1.
TEST_F(DocumentCompareTest, DocumentLevelOperationsComeFirstInTheirOrder) {
    NoteDocument doc;
    build_server(doc, kServer);
    doc.title = "Server title";
    doc.read_only = true;
    doc.bookmarks.Add("mark", "A", -1);
    doc.custom_properties.push_back({"k", "v"});
    // h = h * 53 + byte over title then note ID (bookmarks), name then value.
    const uint64_t bookmarks = ((((0ull * 53 + 'm') * 53 + 'a') * 53 + 'r') * 53 + 'k') * 53 + 'A';
    // With 'k' = 107 and 'v' = 118 this is 107 * 53 + 118 = 5789.
    const uint64_t props = (0ull * 53 + 'k') * 53 + 'v';
    // The hashes are worked out apart from the document's code and checked first. The requests
    // below send these numbers, so if the formula changed, the failure would show here and not as
    // a puzzling extra operation.
    ASSERT_EQ(doc.CalcBookmarksHash(), bookmarks);
    ASSERT_EQ(doc.CalcCustomPropsHash(), props);

    const struct {
        const char* name;
        std::string extra;
        std::string title;
        std::vector<Op> expected;
    } cases[] = {
        {"all equal",
         ",\"props_modified\":10,\"read_only\":true,\"bookmarks_hash\":" +
             std::to_string(bookmarks) + ",\"custom_props_hash\":" + std::to_string(props),
         "Server title",
         {}},
        {"omitted values compare as 0 and false; the server's later time wins",
         "",
         "Client title",
         {{kOpDocTitle, "", "", -1, true, 500, "Server title"},
          {kOpDocReadOnly, "", "", -1, true, 500, ""},
          {kOpDocBookmarks, "", "", -1, true, 500, ""},
          {kOpDocCustomProps, "", "", -1, true, 500, ""}}},
        {"equal property times: the client wins and the title is empty",
         ",\"props_modified\":500,\"read_only\":true,\"bookmarks_hash\":" +
             std::to_string(bookmarks) + ",\"custom_props_hash\":1",
         "Client title",
         {{kOpDocTitle, "", "", -1, false, 500, ""},
          {kOpDocCustomProps, "", "", -1, false, 500, ""}}},
        {"optional members of another type keep their defaults",
         ",\"props_modified\":\"999\",\"read_only\":1,\"bookmarks_hash\":-1,"
         "\"custom_props_hash\":1.5",
         "Server title",
         {{kOpDocReadOnly, "", "", -1, true, 500, ""},
          {kOpDocBookmarks, "", "", -1, true, 500, ""},
          {kOpDocCustomProps, "", "", -1, true, 500, ""}}},
    };
    // In the last case every optional member has the wrong type and counts as absent. The string
    // "999" leaves the property time at 0, so the server's 500 wins; read as a number it would
    // have made the client win and turned the flags to false. In the case with equal times, 500 is
    // not later than 500, so the client wins, and the title stays empty because the client already
    // has its own.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Compare(doc, client_json(kServer, c.extra, c.title)), c.expected);
    }
}

TEST_F(DocumentCompareTest, OperationsAsJson) {
    // The time is the largest unsigned 32-bit value, which would come out negative if written as a
    // signed one, and the title holds a quote that has to be escaped.
    const std::vector<Op> ops = {{kOpNoteMissing, "A", "", 0, true, 4294967295u, "Ti\"tle"},
                                 {kOpDocTitle, "", "", -1, false, 0, ""}};
    EXPECT_EQ(operations_json(ops),
              "{\"operations\":[{\"op\":1,\"id\":\"A\",\"pid\":\"\",\"pos\":0,\"local\":true,"
              "\"modified\":4294967295,\"title\":\"Ti\\\"tle\"},{\"op\":9,\"id\":\"\",\"pid\":"
              "\"\",\"pos\":-1,\"local\":false,\"modified\":0,\"title\":\"\"}]}");
    // Without operations the member is still there, as an empty array.
    EXPECT_EQ(operations_json({}), "{\"operations\":[]}");
}

// Every byte the list of operations holds is asked for before it is held;
// refused, the compare stops there with what it found before. What the
// description alone gives (its notes changed, its attachments new to the
// server) fits in the room guessed from it.
TEST_F(DocumentCompareTest, TheListGrowsOnlyInRoomAskedForFirst) {
    // Forty characters exceed what the common std::string libraries keep inside the object, so
    // each copied text takes memory of its own that has to be counted.
    const std::string text(40, 't');  // held beside the operations
    std::vector<Row> server;
    std::vector<Row> client;
    // Each round yields three operations: a note the client lacks (the ID with "s" in front), a
    // note whose contents the client changed later (200 against 100), and an attachment new to the
    // server. Sixty rounds give the 180 expected below.
    for (int i = 0; i < 60; ++i) {
        const std::string id = text + std::to_string(i);
        server.push_back({"s" + id, "", 60 + i, 100, text, "h"});
        client.push_back({id, "", i, 200, text, "h", {{text, "h", "c" + id}}});
        server.push_back({id, "", i, 100, text, "h"});
        client.back().hash = "other";  // contents to send, and a new attachment
    }
    NoteDocument doc;
    build_server(doc, server);
    ClientDescription description;
    std::string error;
    ASSERT_EQ(description.Read(client_json(client), error), ReadResult::kOk) << error;
    std::vector<Op> all;
    ASSERT_TRUE(compare_documents(doc, kDocId, description, storage_, all));
    ASSERT_GE(all.size(), 180u);  // 60 notes the client lacks, 120 from the client
    const int64_t full = operations_bytes(all);
    // Twice the full size lets the comparison finish, half of it stops the list partway, and zero
    // refuses the first request for room.
    for (const int64_t limit : {2 * full, full / 2, int64_t{0}}) {
        SCOPED_TRACE(limit);
        std::vector<Op> ops;
        int64_t asked = 0;
        // The callback treats the number as the total the list would need, not as an increase: it
        // keeps the largest one seen and grants it as long as it is within the limit.
        const bool whole =
            compare_documents(doc, kDocId, description, storage_, ops, [&](int64_t bytes) {
                asked = std::max(asked, bytes);
                return bytes <= limit;
            });
        EXPECT_EQ(whole, limit >= full);
        EXPECT_EQ(ops.size() == all.size(), whole);
        // Compares only as many elements as ops holds, so a correct beginning of the full list
        // passes, and so does an empty list.
        EXPECT_TRUE(std::equal(ops.begin(), ops.end(), all.begin())) << "what was found before";
        // What is held must be covered both by what was asked for and by what was granted. At
        // limit 0 that leaves no bytes at all.
        EXPECT_LE(operations_bytes(ops), std::min(asked, limit));
    }
    // The same client beside a server holding only its notes: every
    // operation comes from the description.
    server.erase(std::remove_if(server.begin(), server.end(),
                                [](const Row& row) { return row.id[0] == 's'; }),
                 server.end());
    build_server(doc, server);
    // The guess is made from the description before any comparison. Its count sizes the list up
    // front, and its bytes serve as the limit: were they too few, the callback would refuse and
    // the comparison return false.
    const OperationsGuess guess = guess_operations(description);
    std::vector<Op> ops;
    ops.reserve(guess.count);
    EXPECT_TRUE(compare_documents(doc, kDocId, description, storage_, ops,
                                  [&](int64_t bytes) { return bytes <= guess.bytes; }));
    // The 60 notes only the server had are gone; the changed contents and the new attachments
    // remain.
    EXPECT_EQ(ops.size(), all.size() - 60);
}

TEST(ClientDescription, RefusesBadElementsAndLoops) {
    // The smallest note that is taken: id, pid and cloneof are required, though pid and cloneof
    // may be empty. The bad cases each drop or spoil one member of such a note.
    const std::string good_note = "{\"id\":\"A\",\"pid\":\"\",\"cloneof\":\"\"}";
    const struct {
        const char* name;
        std::string notes;
        bool ok;
    } cases[] = {
        {"minimal note", "[" + good_note + "]", true},
        {"empty list", "[]", true},
        {"note not an object", "[" + good_note + ",3]", false},
        {"missing pid", "[{\"id\":\"A\",\"cloneof\":\"\"}]", false},
        {"missing cloneof", "[{\"id\":\"A\",\"pid\":\"\"}]", false},
        {"empty id", "[{\"id\":\"\",\"pid\":\"\",\"cloneof\":\"\"}]", false},
        {"id not a string", "[{\"id\":1,\"pid\":\"\",\"cloneof\":\"\"}]", false},
        {"pos a string", "[{\"id\":\"A\",\"pid\":\"\",\"cloneof\":\"\",\"pos\":\"1\"}]", false},
        {"pos beyond 32 bits", "[{\"id\":\"A\",\"pid\":\"\",\"cloneof\":\"\",\"pos\":3000000000}]",
         false},
        {"modified negative", "[{\"id\":\"A\",\"pid\":\"\",\"cloneof\":\"\",\"modified\":-1}]",
         false},
        {"title not a string", "[{\"id\":\"A\",\"pid\":\"\",\"cloneof\":\"\",\"title\":null}]",
         false},
        {"NUL in a text", "[{\"id\":\"A\\u0000B\",\"pid\":\"\",\"cloneof\":\"\"}]", false},
        {"attachments not an array",
         "[{\"id\":\"A\",\"pid\":\"\",\"cloneof\":\"\",\"attachments\":{}}]", false},
        {"attachment without hash",
         "[{\"id\":\"A\",\"pid\":\"\",\"cloneof\":\"\",\"attachments\":[{\"name\":\"x\"}]}]",
         false},
        {"attachment code a number",
         "[{\"id\":\"A\",\"pid\":\"\",\"cloneof\":\"\",\"attachments\":[{\"name\":\"x\","
         "\"hash\":\"h\",\"code\":5}]}]",
         false},
        {"good attachment",
         "[{\"id\":\"A\",\"pid\":\"\",\"cloneof\":\"\",\"attachments\":[{\"name\":\"x\","
         "\"hash\":\"h\"}]}]",
         true},
        {"an ID twice", "[" + good_note + "," + good_note + "]", false},
        {"own parent", "[{\"id\":\"A\",\"pid\":\"A\",\"cloneof\":\"\"}]", false},
        {"a loop of three below a good chain",
         "[{\"id\":\"T\",\"pid\":\"\",\"cloneof\":\"\"},{\"id\":\"U\",\"pid\":\"T\",\"cloneof\":"
         "\"\"},{\"id\":\"A\",\"pid\":\"C\",\"cloneof\":\"\"},{\"id\":\"B\",\"pid\":\"A\","
         "\"cloneof\":\"\"},{\"id\":\"C\",\"pid\":\"B\",\"cloneof\":\"\"}]",
         false},
        {"a chain ending at an unknown parent",
         "[{\"id\":\"B\",\"pid\":\"A\",\"cloneof\":\"\"},{\"id\":\"C\",\"pid\":\"B\","
         "\"cloneof\":\"\"}]",
         true},
    };
    // Of the parent chains, A to C to B and back to A is a loop and refuses the whole request,
    // although T and U beside it are good. A chain from C to B to an A that is not listed simply
    // ends there and is taken.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientDescription client;
        std::string error;
        EXPECT_EQ(
            client.Read("{\"id\":1,\"password\":\"\",\"title\":\"t\",\"notes\":" + c.notes + "}",
                        error),
            c.ok ? ReadResult::kOk : ReadResult::kRefused)
            << error;
        // The message is set exactly when the request is refused, so callers can rely on it being
        // empty after a success.
        EXPECT_EQ(error.empty(), c.ok) << error;
        // A refusal leaves no notes behind, even where a good note came before the bad element.
        EXPECT_EQ(client.notes().empty(), !c.ok || c.notes == "[]");
    }

    // The id, password, title and notes are required at the top, each of its own type, unlike the
    // optional document values, which fall back to defaults.
    for (const char* top :
         {"[]", "{\"id\":1,\"password\":\"\",\"title\":\"t\"}",
          "{\"id\":\"1\",\"password\":\"\",\"title\":\"t\",\"notes\":[]}",
          "{\"id\":1,\"title\":\"t\",\"notes\":[]}", "{\"id\":1,\"password\":\"\",\"notes\":[]}",
          "{\"id\":1,\"password\":\"\",\"title\":\"t\",\"notes\":{}}"}) {
        ClientDescription client;
        std::string error;
        EXPECT_EQ(client.Read(top, error), ReadResult::kRefused) << top;
    }
}

// Nested arrays, |depth| levels.
std::string nested_arrays(int depth) {
    return std::string(static_cast<size_t>(depth), '[') +
           std::string(static_cast<size_t>(depth), ']');
}

// The one-pass reader takes and refuses JSON as the routes' parse does (the
// tree parse with the depth limit is the reference), and reads members as
// a lookup in the parsed tree would: the first of a name counts, other
// members are ignored, optional document values of another type keep their
// defaults.
TEST(ClientDescription, ReadsJsonAsTheRoutesParseIt) {
    // Left without its closing brace so that a case can add a member and close the object, or
    // leave it open on purpose. The object itself is one level: 63 nested arrays inside it make
    // 64, the deepest taken, and 64 make 65.
    const std::string head = "{\"id\":1,\"password\":\"p\",\"title\":\"t\",\"notes\":[]";
    const struct {
        const char* name;
        std::string text;
        ReadResult result;
    } cases[] = {
        {"64 levels", head + ",\"x\":" + nested_arrays(63) + "}", ReadResult::kOk},
        {"65 levels", head + ",\"x\":" + nested_arrays(64) + "}", ReadResult::kTooDeep},
        {"brackets in strings", head + ",\"x\":\"" + std::string(100, '[') + "\"}",
         ReadResult::kOk},
        {"a long run of brackets", "{\"x\":" + std::string(100000, '['), ReadResult::kTooDeep},
        {"an array at the top", std::string(100000, '['), ReadResult::kRefused},
        {"trailing text", head + "} x", ReadResult::kNotJson},
        {"text after a NUL is not read", head + "}" + std::string(1, '\0') + "garbage",
         ReadResult::kOk},
        {"truncated", head, ReadResult::kNotJson},
        {"invalid UTF-8", head + ",\"x\":\"\xC3\x28\"}", ReadResult::kNotJson},
        {"UTF-8 cut at the end", head + ",\"x\":\"\xE2\x82", ReadResult::kNotJson},
        {"escaped surrogate pair", head + ",\"x\":\"\\ud83d\\ude00\"}", ReadResult::kOk},
        {"lone escaped surrogate", head + ",\"x\":\"\\ud83d\"}", ReadResult::kNotJson},
        {"empty", "", ReadResult::kNotJson},
        {"a scalar", "5", ReadResult::kRefused},
        {"an array", "[1]", ReadResult::kRefused},
        {"mistyped member before a syntax error", "{\"id\":\"1\",", ReadResult::kRefused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientDescription client;
        std::string error;
        EXPECT_EQ(client.Read(c.text, error), c.result) << error;
        // The reference: where the tree parse with the depth limit takes the
        // text, the reader takes it as JSON too, and the other way round.
        rapidjson::Document tree;
        // The depth is checked before the tree parse, so that parse is not run on a text such as
        // the 100000 brackets. A tree that was never parsed reports no error, which is why the
        // result below also asks for the depth.
        const bool within = json_depth_within(c.text, kMaxJsonDepth);
        if (within) {
            parse_json_text(c.text, tree);
        }
        const bool json = within && !tree.HasParseError();
        // A refusal says nothing about whether the text is JSON, since the reader stops at the
        // first member or top-level value it cannot use: "5" is valid JSON and refused, and the
        // object cut off after a mistyped id is refused as well, though it is not JSON. These
        // cases are left out of the comparison with the tree.
        if (c.result != ReadResult::kRefused) {
            EXPECT_EQ(json, c.result == ReadResult::kOk);
        }
    }

    ClientDescription client;
    std::string error;
    ASSERT_EQ(client.Read("{\"id\":3,\"id\":\"x\",\"password\":\"p\",\"title\":\"t\","
                          "\"read_only\":true,\"read_only\":false,\"bookmarks_hash\":\"7\","
                          "\"bookmarks_hash\":7,\"custom_props_hash\":18446744073709551615,"
                          "\"props_modified\":-1,\"more\":{\"notes\":5},"
                          "\"notes\":[{\"id\":\"A\",\"pid\":\"\",\"cloneof\":\"\",\"pos\":-0,"
                          "\"title\":\"x\\u00e9\",\"title\":5,\"extra\":[[{}]],"
                          "\"attachments\":[{\"name\":\"n\",\"hash\":\"h\",\"code\":\"c\","
                          "\"size\":2147483647}]}],\"notes\":7}",
                          error),
              ReadResult::kOk)
        << error;
    // A second id of the wrong type neither replaces the first nor refuses the request.
    EXPECT_EQ(client.document_id(), 3);
    EXPECT_EQ(client.password(), "p");
    EXPECT_TRUE(client.read_only());
    // The first value, a string, is the one that counts, so the default stays; the usable 7 after
    // it is not taken in its place.
    EXPECT_EQ(client.bookmarks_hash(), 0u);
    // The largest unsigned 64-bit value has to arrive exactly, which a detour through a double or
    // a signed number would not allow.
    EXPECT_EQ(client.custom_props_hash(), 18446744073709551615u);
    EXPECT_EQ(client.props_modified(), 0u);
    // The notes member inside "more" and the second one at the top are both ignored.
    ASSERT_EQ(client.notes().size(), 1u);
    const ClientNote& note = client.notes()[0];
    EXPECT_EQ(note.position, 0);
    // The escape becomes two bytes of UTF-8. The later title 5 is skipped, although a number as
    // the note's first title would refuse the request.
    EXPECT_EQ(note.title, "x\xC3\xA9");
    ASSERT_EQ(note.attachments.size(), 1u);
    EXPECT_EQ(note.attachments[0].code, "c");
    EXPECT_EQ(note.attachments[0].size, 2147483647);
    // Find gives the note's index in notes(), so the first note is 0.
    EXPECT_EQ(client.Find("A"), 0);
}

// A stored document whose tree slots reach a note whose parent IDs form a
// loop: the walk up its ancestors must end.
TEST_F(DocumentCompareTest, ParentLoopInTheStoredDocumentEnds) {
    // The client sends no notes, so both P and Q are missing there, and deciding whether a note
    // lies under a reported one means following its parents round the loop.
    NoteDocument doc;
    build_server(doc, {{"P", "", 0, 1, "P", "h"}, {"Q", "P", 0, 1, "Q", "h"}});
    doc.notes[0].parent_id = "Q";  // P's parent is Q, Q's is P; the slots stay
    // P is reported with its altered parent Q, and Q, whose parent P is already in the list, gets
    // no entry of its own.
    EXPECT_EQ(Compare(doc, client_json({})),
              (std::vector<Op>{{kOpNoteMissing, "P", "Q", 0, true, 1, "P"}}));
}

}  // namespace
