// A worker's handler gives its token to another principal's handler only at
// a checkpoint (foundation/handler_turn.h): every long piece of work between
// a handler's request and the bytes of its reply reaches one at a bounded
// granularity, whatever the input's size. A counting turn on the test
// thread counts the checkpoints each piece of work reaches on large input;
// the bounds are counts of units (bytes, notes), never times.

#include <glib.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "document/note_document.h"
#include "foundation/base64.h"
#include "foundation/handler_turn.h"
#include "foundation/scratch_file.h"
#include "net/body_budget.h"
#include "net/gzip_coder.h"
#include "net/http_message.h"
#include "net/reply_room.h"
#include "net/reply_text.h"
#include "net/server_request.h"
#include "net/work_pieces.h"
#include "server/attachment_data.h"
#include "server/compare_request.h"
#include "server/document_compare.h"
#include "server/route_support.h"
#include "server/server_storage.h"
#include "tests/server/server_test_util.h"

namespace {

using qbtest::TempDir;

constexpr int64_t kMiB = 1024 * 1024;
// A large body or reply: several copy pieces.
constexpr int64_t kLargeBytes = 24 * kMiB;
// A text that work byte by byte goes over: many scan pieces.
constexpr int64_t kScanBytes = 2 * kMiB;
// Notes a compare may take between two checkpoints at most.
constexpr int64_t kNotesBetweenCheckpoints = 256;

// The turn of a handler that never waits: it counts its checkpoints.
class CountingTurn : public HandlerTurn {
  public:
    void Checkpoint() override { ++checkpoints; }
    bool Release() override { return false; }
    void Retake() override {}
    int64_t WaitedUs() const override { return 0; }

    int64_t checkpoints = 0;
};

// Byte i is 'a' + i % 23: a copy that drops or moves a piece shows.
std::string patterned(int64_t size) {
    std::string text(static_cast<size_t>(size), ' ');
    for (size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char>('a' + i % 23);
    }
    return text;
}

// A JSON array of strings of 1000 characters, about |bytes| long.
std::string json_strings(int64_t bytes) {
    const std::string item = "\"" + patterned(1000) + "\"";
    std::string text = "[" + item;
    while (static_cast<int64_t>(text.size()) < bytes) {
        text += "," + item;
    }
    return text + "]";
}

// A compare body of |count| notes: note i has parent i + 1 when |chain| (a
// chain listed from its deepest note up), else none.
std::string compare_body(int count, bool chain) {
    std::string out = R"({"id":7,"password":"","title":"Doc","notes":[)";
    for (int i = 0; i < count; ++i) {
        out += i > 0 ? "," : "";
        const std::string parent = chain && i + 1 < count ? "n" + std::to_string(i + 1) : "";
        out += R"({"id":"n)" + std::to_string(i) + R"(","pid":")" + parent +
               R"(","cloneof":"","pos":0,"modified":100,"title":"t","hash":"h","attachments":[]})";
    }
    return out + "]}";
}

// The server's document of notes "n0" .. "n<count - 1>", all at the top.
void fill_document(NoteDocument& doc, int count) {
    doc.title = "Doc";
    doc.SetBatchMode(true);
    for (int i = 0; i < count; ++i) {
        const int index = doc.InsertNoteWithID("", -1, "n" + std::to_string(i), true, false);
        ASSERT_GE(index, 0);
        NoteNode& note = doc.notes[index];
        note.date_modified = 100;
        note.title = "t";
        note.html_hash = "h";
    }
    doc.SetBatchMode(false);
}

struct WorkCase {
    const char* name;
    int64_t units;                  // the work's size, in units
    int64_t per_checkpoint;         // units it may do between two checkpoints
    std::function<void()> prepare;  // not counted
    std::function<void()> work;     // counted; checks its own result
};

class SafePointsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(storage_.Open(dir_.File("SyncServer.db"), dir_.File("sync")));
    }
    void TearDown() override { HandlerTurn::SetCurrent(nullptr); }

    // The checkpoints |work| reached, with the counting turn installed for
    // it alone.
    int64_t Count(const std::function<void()>& work) {
        CountingTurn turn;
        HandlerTurn::SetCurrent(&turn);
        work();
        HandlerTurn::SetCurrent(nullptr);
        return turn.checkpoints;
    }

    TempDir dir_;
    ServerStorage storage_;
};

TEST_F(SafePointsTest, LongWorkReachesCheckpointsAtABoundedGranularity) {
    const std::string large = patterned(kLargeBytes);
    const std::string strings = json_strings(kScanBytes);
    const std::string encoded = encode_attachment_data(large);

    // Shared by the cases' prepare and work steps.
    std::unique_ptr<ServerRequest> spilled;
    xHttpRequest gzipped;
    std::string text;
    rapidjson::Document member;
    NoteDocument doc;
    ClientDescription client;

    const std::vector<WorkCase> cases = {
        {"a spilled body read back", kLargeBytes, static_cast<int64_t>(kCopyPieceBytes),
         [&] {
             spilled = std::make_unique<ServerRequest>(0, 0, kInvalidSocket, 1);
             spilled->spill = std::make_unique<ScratchFile>();
             ASSERT_TRUE(spilled->spill->Open(dir_.path()));
             ASSERT_TRUE(spilled->spill->Append(large.data(), large.size()));
         },
         [&] {
             ASSERT_TRUE(spilled->LoadSpill());
             EXPECT_TRUE(spilled->request.GetBody() == large);
         }},
        {"a reply body placed in a scratch file", kLargeBytes,
         static_cast<int64_t>(kCopyPieceBytes), [&] { text = large; },
         [&] {
             BodyBudget memory(kMiB);
             BodyBudget disk(4 * kLargeBytes);
             ReplyRoom where;
             where.memory = &memory;
             where.disk = &disk;
             where.temp_dir = dir_.path();
             std::shared_ptr<ReplyBodySource> source;
             BodyReservation room("p");
             ASSERT_TRUE(place_reply_body(where, "p", text, source, room).Placed());
             ASSERT_NE(source, nullptr);
             ASSERT_EQ(source->Size(), kLargeBytes);
             std::string back(large.size(), '\0');
             ASSERT_EQ(source->Read(0, back.data(), back.size()), kLargeBytes);
             EXPECT_TRUE(back == large);
         }},
        {"a gzip body inflated", kLargeBytes, kScanPieceBytes,
         [&] {
             std::string coded;
             ASSERT_TRUE(GzipCoder().Compress(large, coded, 1, GzipCoder::kGzip));
             gzipped.header.SetHeader("Content-Encoding", "gzip");
             gzipped.SetReceivedBody(std::move(coded));
         },
         [&] {
             bool ok = false;
             EXPECT_TRUE(gzipped.GetBody(&ok) == large);
             EXPECT_TRUE(ok);
         }},
        {"a JSON body parsed", static_cast<int64_t>(strings.size()), kScanPieceBytes, [] {},
         [&] {
             rapidjson::Document parsed;
             parse_json_text(strings, parsed);
             EXPECT_FALSE(parsed.HasParseError());
         }},
        {"a JSON body's depth checked", static_cast<int64_t>(strings.size()), kScanPieceBytes,
         [] {}, [&] { EXPECT_TRUE(json_depth_within(strings, kMaxJsonDepth)); }},
        {"a JSON string member copied", kLargeBytes, static_cast<int64_t>(kCopyPieceBytes),
         [&] {
             member.SetObject();
             member.AddMember("data", rapidjson::StringRef(large.data(), large.size()),
                              member.GetAllocator());
         },
         [&] {
             std::string out;
             ASSERT_TRUE(get_string_member(member, "data", out));
             EXPECT_TRUE(out == large);
         }},
        {"a text checked as UTF-8", kScanBytes, kScanPieceBytes, [] {},
         [&] {
             std::string repaired;
             EXPECT_TRUE(utf8_valid_or_repaired(large.data(), kScanBytes, repaired));
         }},
        {"a reply text written", kScanBytes, kScanPieceBytes, [] {},
         [&] {
             const xHttpRequest request;
             ReplyText reply(request);
             ReplyJsonWriter writer(reply);
             writer.String(large.data(), static_cast<rapidjson::SizeType>(kScanBytes));
             EXPECT_EQ(reply.Take().size(), static_cast<size_t>(kScanBytes + 2));
         }},
        {"attachment data encoded", kLargeBytes, static_cast<int64_t>(kCopyPieceBytes), [] {},
         [&] { EXPECT_EQ(encode_attachment_data(large), encoded); }},
        {"attachment data decoded", static_cast<int64_t>(encoded.size()),
         static_cast<int64_t>(kCopyPieceBytes), [] {},
         [&] {
             std::string out;
             ASSERT_TRUE(decode_attachment_data(encoded, out));
             EXPECT_TRUE(out == large);
         }},
        {"a compare body read", static_cast<int64_t>(compare_body(20000, false).size()),
         kScanPieceBytes, [&] { text = compare_body(20000, false); },
         [&] {
             std::string error;
             EXPECT_EQ(client.Read(text, error), ReadResult::kOk) << error;
         }},
        {"a compare over many notes", 20000, kNotesBetweenCheckpoints,
         [&] {
             fill_document(doc, 20000);
             std::string error;
             ASSERT_EQ(client.Read(compare_body(20000, false), error), ReadResult::kOk);
         },
         [&] {
             std::vector<CompareOperation> ops;
             compare_documents(doc, 7, client, storage_, ops);
             EXPECT_TRUE(ops.empty());
         }},
        // Listed from its deepest note up, a chain the server lacks walks up
        // from each note to the top (no note above it is reported yet):
        // 1500 * 1499 / 2 steps.
        {"a compare walking up a long chain", 1500 * 1499 / 2, kNotesBetweenCheckpoints,
         [&] {
             doc.Clear();
             doc.title = "Doc";
             std::string error;
             ASSERT_EQ(client.Read(compare_body(1500, true), error), ReadResult::kOk);
         },
         [&] {
             std::vector<CompareOperation> ops;
             compare_documents(doc, 7, client, storage_, ops);
             EXPECT_EQ(ops.size(), 1500u);
         }},
    };
    for (const WorkCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GE(c.units / c.per_checkpoint, 4) << "too small to show a granularity";
        c.prepare();
        ASSERT_FALSE(HasFatalFailure());
        const int64_t checkpoints = Count(c.work);
        EXPECT_GE(checkpoints, c.units / c.per_checkpoint - 1);
    }
}

// The UTF-8 check in pieces repairs as g_utf8_make_valid does, whatever
// falls on a piece's edge: a character cut by it, a bad byte before or
// after it.
TEST(Utf8InPieces, RepairsAsGlibDoes) {
    const size_t edge = static_cast<size_t>(kScanPieceBytes);
    const std::string euro = "\xE2\x82\xAC";      // 3 bytes
    const std::string clef = "\xF0\x9D\x84\x9E";  // 4 bytes
    struct Placed {
        size_t at;
        std::string bytes;
    };
    const std::vector<std::vector<Placed>> cases = {
        {},
        {{edge - 1, euro}},
        {{edge - 2, clef}},
        {{edge - 3, clef}, {2 * edge - 1, euro}},
        {{edge - 1, "\xFF"}},
        {{edge, "\x80"}},
        {{edge - 2, "\xE2\x82"}},  // a character cut short, right before the edge
        {{edge - 1, "\xF0\x9D\x84"}, {edge + 5, "\xC0\xAF"}},
        {{0, "\xFE"}, {3 * edge - 3, "\xED\xA0\x80"}},  // a surrogate's bytes
        {{3 * edge - 2, "\xE2\x82"}},                   // cut by the text's end
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        std::string text(3 * edge, 'x');
        for (const Placed& p : cases[i]) {
            text.replace(p.at, p.bytes.size(), p.bytes);
        }
        text.resize(3 * edge);
        gchar* expected = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
        std::string repaired;
        const bool valid = utf8_valid_or_repaired(text.data(), text.size(), repaired);
        EXPECT_EQ(valid, g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr));
        EXPECT_TRUE((valid ? text : repaired) == expected);
        g_free(expected);
    }
}

// Attachment data coded in pieces is the coding of the whole at once, for
// sizes about a piece's edges; decoding gives the data back whatever
// characters the decoder skips stand where.
TEST(AttachmentDataInPieces, CodesAsTheWholeAtOnce) {
    const size_t piece = kCopyPieceBytes / 54 * 54;
    for (const size_t size : {piece - 1, piece, piece + 1, 2 * piece + 53, 2 * piece + 55}) {
        SCOPED_TRACE(size);
        const std::string data = patterned(static_cast<int64_t>(size));
        std::string whole;
        CBase64().Encode(data.data(), static_cast<int>(data.size()), false, whole);
        const std::string text = encode_attachment_data(data);
        EXPECT_TRUE(text == whole);
        std::string back;
        ASSERT_TRUE(decode_attachment_data(text, back));
        EXPECT_TRUE(back == data);
        // Padded, URL-safe, and with the line ends dropped: the same data.
        std::string other;
        CBase64().Encode(data.data(), static_cast<int>(data.size()), true, other);
        std::string plain;
        for (const char c : other) {
            if (c != '\r' && c != '\n') {
                plain += c == '+' ? '-' : c == '/' ? '_' : c;
            }
        }
        ASSERT_TRUE(decode_attachment_data(plain, back));
        EXPECT_TRUE(back == data);
    }
}

}  // namespace
