/*
 * Drives the routes that read, create and delete a note's attachments, together with the base64
 * coding and the lookup by code beneath them. A route test stores a fixture document in one or
 * more formats, posts JSON bodies to the handlers, then reopens the stored file and reads the
 * OPERATIONS table to see what really changed. The handlers find a note by document id, password
 * and note id, and an attachment by "code" first and "pos" otherwise. Steps within a test depend
 * on their order, since each creation or deletion shifts the positions that the next request uses.
 */
#include "server/attachment_routes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "server/attachment_data.h"
#include "server/attachment_lookup.h"
#include "tests/server/stored_document_support.h"

namespace {

// The base64 text as a JSON string's content: its CR LF pairs escaped.
std::string json_escaped(const std::string& text) {
    // JSON allows no raw control characters inside a string, and encode_attachment_data puts CR LF
    // after a full line of 72, so longer data needs this before it goes into a body.
    std::string out;
    for (char c : text) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

using qbtest::FixtureIds;
using qbtest::kAttachmentBytes;
using qbtest::kStoredFormats;
using qbtest::StoredDocumentTest;
using qbtest::StoredFormat;

TEST(AttachmentData, DecodesBothAlphabetsAndRefusesWhatIsNoBase64) {
    // The expected bytes come from Python's base64 module.
    const struct {
        const char* text;
        bool ok;
        std::string bytes;
    } cases[] = {
        {"", true, ""},
        {"YXR0YWNoZWQgYnl0ZXMK", true, "attached bytes\n"},
        {"YXR0YWNo\r\nZWQgYnl0ZXMK", true, "attached bytes\n"},
        {"YQ==", true, "a"},
        {"YQ", true, "a"},
        {"YWI", true, "ab"},
        {"-_8", true, "\xfb\xff"},  // URL-safe for "+/8"
        {"+/8", true, "\xfb\xff"},
        {"\r\n", false, ""},  // line ends or padding alone carry no data
        {"====", false, ""},
        {"\r\n==\r\n", false, ""},
        {"Y", false, ""},           // six bits are no byte
        {"YQ=!", false, ""},        // a byte outside the alphabet
        {"YQ\xc1\xc1", false, ""},  // the decoder would read 0xC1 as "A"
        {"YW Jj", false, ""},       // blanks are no part of it
        {"YWJj\x01", false, ""},
    };
    for (const auto& c : cases) {
        // The old content shows that a refusal empties the output too: for "YQ=!" the result must
        // be "", neither "stale" nor the "a" decoded before the bad character.
        std::string out = "stale";
        EXPECT_EQ(decode_attachment_data(c.text, out), c.ok) << c.text;
        EXPECT_EQ(out, c.bytes) << c.text;
    }
}

TEST(AttachmentData, EncodesInLinesOf72WithoutPadding) {
    // 100 bytes are 800 bits, which take 134 characters of six bits: a line of 72, its CR LF, and
    // the remaining 62.
    EXPECT_EQ(encode_attachment_data(std::string(100, 'x')).size(), 72u + 2 + 62);
    // 54 bytes fill exactly 72 characters, and the line end follows even though no second line
    // does. A short line, as for "a" below, gets none.
    const std::string line = encode_attachment_data(std::string(54, 'x'));
    EXPECT_EQ(line.size(), 74u);
    EXPECT_EQ(line.substr(72), "\r\n");
    EXPECT_EQ(encode_attachment_data("a"), "YQ");
    EXPECT_EQ(encode_attachment_data(""), "");
}

TEST(FindAttachmentByCode, FirstMatchAndNeverAnEmptyCode) {
    // Three entries: the first without a code, the other two sharing one, so that "x" must give
    // index 1 and not 2.
    std::vector<AttachmentInfo> list(3);
    list[1].code = "x";
    list[2].code = "x";
    EXPECT_EQ(find_attachment_by_code(list, "x"), 1);
    EXPECT_EQ(find_attachment_by_code(list, "y"), -1);
    EXPECT_EQ(find_attachment_by_code(list, ""), -1) << "list[0] has no code";
}

// Adds the JSON bodies for attachment requests to the stored-document fixture, which supplies the
// posting, reopening and SQL helpers.
class AttachmentRoutesTest : public StoredDocumentTest {
  protected:
    // Returns the fields without braces, so that callers can append "pos" or "code" and close the
    // object themselves.
    std::string Note(int32_t id, const StoredFormat& format, const std::string& note) {
        return "\"id\":" + std::to_string(id) + ",\"password\":\"" + format.password +
               "\",\"note\":\"" + note + "\"";
    }

    // Values go in unescaped, so a line end in the data must already be written as a JSON escape.
    // "size" is the length of the base64 text, not of the bytes: "YQ" claims 2 for one byte, which
    // the route must not rely on. An empty code leaves the field out altogether.
    std::string Create(const std::string& note, int pos, const std::string& title,
                       const std::string& data, const std::string& code) {
        return "{" + note + ",\"pos\":" + std::to_string(pos) + ",\"title\":\"" + title +
               "\",\"created\":1650000000,\"size\":" + std::to_string(data.size()) +
               ",\"hash\":\"hash-" + title + "\",\"data\":\"" + data + "\"" +
               (code.empty() ? "" : ",\"code\":\"" + code + "\"") + "}";
    }

    // One line for a row, its columns parted by "|"; an empty log gives "".
    std::string Operations() {
        return Sql(
            "SELECT OP_ID, USER_ID, DOC_ID, NOTE_ID, POS1, VALUE1, NOTE_DATE FROM OPERATIONS");
    }
};

// Read, create and delete on every format, each change read back from the
// stored file.
TEST_F(AttachmentRoutesTest, ReadCreateDeleteInEveryFormat) {
    for (const StoredFormat& format : kStoredFormats) {
        SCOPED_TRACE(format.extension);
        // The log outlives the turn of one format, and the check at the end of the loop expects a
        // single row.
        Sql("DELETE FROM OPERATIONS");
        FixtureIds ids;
        const int32_t id = StoreFixture(format, ids);
        const std::string b = Note(id, format, ids.b);

        xHttpResponse reply;
        ASSERT_EQ(Post(handle_document_note_attachment, "{" + b + ",\"pos\":0}", &reply), 200);
        rapidjson::Document json;
        json.Parse(reply.GetBody().c_str());
        ASSERT_TRUE(json.IsObject()) << reply.GetBody();
        EXPECT_STREQ(json["title"].GetString(), "b.txt");
        EXPECT_STREQ(json["data"].GetString(), "YXR0YWNoZWQgYnl0ZXMK");
        // The size answered counts decoded bytes, not the 20 characters of the text in "data".
        EXPECT_EQ(json["size"].GetInt(), static_cast<int>(kAttachmentBytes.size()));
        EXPECT_STREQ(json["code"].GetString(), "code-b");

        // "-_8" is "+/8" in the URL-safe alphabet: bytes FB FF.
        EXPECT_EQ(Post(handle_document_note_attachment_create,
                       Create(b, 0, "first.bin", "-_8", "code-first")),
                  200);
        // Two attachments exist by now, so position 2 is one past the last and appends. The order
        // becomes code-first, code-b, code-last.
        EXPECT_EQ(Post(handle_document_note_attachment_create,
                       Create(b, 2, "last.txt", "bGFzdA", "code-last")),
                  200);
        // Kept from the stored file before the deletion, because the logged operation must still
        // carry the hash and creation time of an attachment that is gone by then.
        std::string hash_b;
        int64_t created_b = 0;
        {
            NoteDocument stored;
            Reopen(id, format.password, stored);
            const NoteNode& note = stored.notes[stored.GetIdxFromID(ids.b)];
            ASSERT_EQ(note.attachments.size(), 3u);
            EXPECT_EQ(note.attachments[0].title, "first.bin");
            EXPECT_EQ(note.attachments[0].data, "\xfb\xff");
            EXPECT_EQ(note.attachments[0].code, "code-first");
            EXPECT_EQ(note.attachments[1].code, "code-b");
            EXPECT_EQ(note.attachments[2].data, "last");
            hash_b = note.attachments[1].hash;
            created_b = note.attachments[1].created;
        }

        // "code" wins over "pos" when an attachment has it.
        ASSERT_EQ(Post(handle_document_note_attachment,
                       "{" + b + ",\"pos\":0,\"code\":\"code-last\"}", &reply),
                  200);
        json.Parse(reply.GetBody().c_str());
        EXPECT_STREQ(json["title"].GetString(), "last.txt");
        // No attachment has this code, so the request falls back to "pos" 0 instead of failing.
        ASSERT_EQ(Post(handle_document_note_attachment,
                       "{" + b + ",\"pos\":0,\"code\":\"no-such-code\"}", &reply),
                  200);
        json.Parse(reply.GetBody().c_str());
        EXPECT_STREQ(json["title"].GetString(), "first.bin");

        // Delete the middle one by its code.
        EXPECT_EQ(Post(handle_document_note_attachment_delete,
                       "{" + b + ",\"pos\":0,\"code\":\"code-b\"}"),
                  200);
        {
            NoteDocument stored;
            Reopen(id, format.password, stored);
            const NoteNode& after = stored.notes[stored.GetIdxFromID(ids.b)];
            ASSERT_EQ(after.attachments.size(), 2u);
            EXPECT_EQ(after.attachments[0].code, "code-first");
            EXPECT_EQ(after.attachments[1].code, "code-last");
            // The document itself also remembers the code of what was deleted, apart from the
            // server's operation log.
            EXPECT_EQ(stored.deleted_attachment_ids.count("code-b"), 1u);
        }
        // The row holds operation 7 by user 1, then document, note, position, hash and creation
        // time. The position is 1, where code-b stood, although the request said "pos" 0: the
        // place found by the code is what gets logged.
        EXPECT_EQ(Operations(), "7|1|" + std::to_string(id) + "|" + ids.b + "|1|" + hash_b + "|" +
                                    std::to_string(created_b) + "\n");
    }
}

// A "size" that is not the data's length takes nothing from the data: every
// format stores all of it, and what is answered is what is stored.
TEST_F(AttachmentRoutesTest, SizeIsTheDataLengthWhateverTheRequestClaims) {
    const std::string data = [] {
        std::string bytes;
        for (int i = 0; i < 1000; ++i) {
            // As 7 is odd, the values run through all 256 bytes before repeating, zero bytes
            // included (i = 219 gives 1536, a multiple of 256), so a format that stops at a zero
            // byte would fail.
            bytes += static_cast<char>(i * 7 + 3);
        }
        return bytes;
    }();
    // 1000 bytes make 1334 characters, that is 18 full lines with their CR LF and a last one of
    // 38.
    const std::string text = encode_attachment_data(data);
    for (const StoredFormat& format : kStoredFormats) {
        SCOPED_TRACE(format.extension);
        FixtureIds ids;
        const int32_t id = StoreFixture(format, ids);
        const std::string a = Note(id, format, ids.a);
        // Claims that are too small, zero, negative and too large; a claim used as a length would
        // cut the data or read past it.
        for (const int size : {1, 0, -1, 5000}) {
            const std::string body = "{" + a + R"(,"pos":0,"title":"t","created":1,"size":)" +
                                     std::to_string(size) + R"(,"hash":"h","data":")" +
                                     json_escaped(text) + R"("})";
            ASSERT_EQ(Post(handle_document_note_attachment_create, body), 200) << size;
        }
        xHttpResponse reply;
        // Every creation went in at position 0, so this reads the newest one, whose request
        // claimed 5000.
        ASSERT_EQ(Post(handle_document_note_attachment, "{" + a + ",\"pos\":0}", &reply), 200);
        rapidjson::Document json;
        json.Parse(reply.GetBody().c_str());
        EXPECT_EQ(json["size"].GetInt(), 1000);

        NoteDocument stored;
        Reopen(id, format.password, stored);
        const NoteNode& note = stored.notes[stored.GetIdxFromID(ids.a)];
        // Note a starts without attachments, so the four are those created above.
        ASSERT_EQ(note.attachments.size(), 4u);
        for (const AttachmentInfo& attachment : note.attachments) {
            EXPECT_EQ(attachment.data, data);
            EXPECT_EQ(attachment.size, 1000);
        }
    }
}

// A clone's attachments are its source's.
TEST_F(AttachmentRoutesTest, CloneAddressesItsSource) {
    for (const StoredFormat& format : {kStoredFormats[0], kStoredFormats[3]}) {
        SCOPED_TRACE(format.extension);
        FixtureIds ids;
        const int32_t id = StoreFixture(format, ids);
        EXPECT_EQ(Post(handle_document_note_attachment_create,
                       Create(Note(id, format, ids.c), 0, "via clone", "YQ", "")),
                  200);
        NoteDocument stored;
        Reopen(id, format.password, stored);
        // The request named the clone ids.c, yet the attachment has to turn up in the source note
        // ids.a1.
        const NoteNode& source = stored.notes[stored.GetIdxFromID(ids.a1)];
        ASSERT_EQ(source.attachments.size(), 1u);
        EXPECT_EQ(source.attachments[0].data, "a");
    }
}

// Refused requests leave the stored file and the operation log as they were.
TEST_F(AttachmentRoutesTest, RefusalsChangeNothing) {
    for (const StoredFormat& format : {kStoredFormats[0], kStoredFormats[4]}) {
        SCOPED_TRACE(format.extension);
        Sql("DELETE FROM OPERATIONS");
        FixtureIds ids;
        const int32_t id = StoreFixture(format, ids);
        const std::string b = Note(id, format, ids.b);
        const std::string a = Note(id, format, ids.a);
        // Note b holds one attachment. Position 1 is therefore past the end for reading and
        // deleting, while creating may still append there and is refused only from 2 on. "YWJjZ"
        // is "abc" and a lone character of six bits. The deletion with the unknown code "nothing"
        // falls back to its "pos", which is out of range as well.
        const struct {
            const char* name;
            RequestHandler handler;
            std::string body;
        } cases[] = {
            {"create: position past the end", handle_document_note_attachment_create,
             Create(b, 2, "x", "YQ", "")},
            {"create: negative position", handle_document_note_attachment_create,
             Create(b, -1, "x", "YQ", "")},
            {"create: no base64", handle_document_note_attachment_create,
             Create(b, 0, "x", "YQ=!", "")},
            {"create: a lone character", handle_document_note_attachment_create,
             Create(b, 0, "x", "YWJjZ", "")},
            {"create: padding alone", handle_document_note_attachment_create,
             Create(b, 0, "x", "====", "")},
            {"create: no data at all", handle_document_note_attachment_create,
             Create(b, 0, "x", "", "")},
            {"create: line ends alone", handle_document_note_attachment_create,
             Create(b, 0, "x", "\\r\\n", "")},
            {"create: empty title", handle_document_note_attachment_create,
             Create(b, 0, "", "YQ", "")},
            {"create: unknown note", handle_document_note_attachment_create,
             Create(Note(id, format, "nosuchnote"), 0, "x", "YQ", "")},
            {"create: created missing", handle_document_note_attachment_create,
             "{" + b + ",\"pos\":0,\"title\":\"x\",\"size\":1,\"hash\":\"h\",\"data\":\"YQ\"}"},
            {"read: past the end", handle_document_note_attachment, "{" + b + ",\"pos\":1}"},
            {"read: a note without attachments", handle_document_note_attachment,
             "{" + a + ",\"pos\":0}"},
            {"read: pos missing", handle_document_note_attachment, "{" + b + "}"},
            {"delete: past the end", handle_document_note_attachment_delete,
             "{" + b + ",\"pos\":1,\"code\":\"nothing\"}"},
            {"delete: negative", handle_document_note_attachment_delete, "{" + b + ",\"pos\":-1}"},
            {"delete: unknown note", handle_document_note_attachment_delete,
             "{" + Note(id, format, "nosuchnote") + ",\"pos\":0}"},
        };
        // Taken once before all the cases, so a change made by a single one of them shows in the
        // comparison after the loop.
        const std::string before = qbtest::read_file(StoredPath(id));
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(Post(c.handler, c.body), 400);
        }
        // Closing comes before the comparison, so that anything written at closing would count as
        // a change too.
        close_all_documents();
        EXPECT_EQ(qbtest::read_file(StoredPath(id)), before);
        EXPECT_EQ(Operations(), "");
    }
}

// A deletion whose save fails answers 500, logs no operation and leaves
// nothing changed in memory either: the next request sees the stored file.
TEST_F(AttachmentRoutesTest, FailedSaveLogsNoDeletion) {
    FixtureIds ids;
    const int32_t id = StoreFixture(kStoredFormats[0], ids);
    const std::string b = Note(id, kStoredFormats[0], ids.b);
    xHttpResponse reply;
    // Makes sure the attachment can be read at first, so that the same request after the failed
    // save proves something.
    ASSERT_EQ(Post(handle_document_note_attachment, "{" + b + ",\"pos\":0}", &reply), 200);
    // The save writes "<path>.part" first: a folder in its place stops it.
    const std::string part = StoredPath(id) + ".part";
    ASSERT_TRUE(std::filesystem::create_directory(part));
    // The refusals above answer 400 for a bad request; here the request is good and the server
    // fails, hence 500.
    EXPECT_EQ(Post(handle_document_note_attachment_delete, "{" + b + ",\"pos\":0}"), 500);
    std::filesystem::remove(part);
    EXPECT_EQ(Operations(), "");
    // It was the note's only attachment: had the deletion stayed in memory, position 0 would be
    // past the end and the answer 400.
    ASSERT_EQ(Post(handle_document_note_attachment, "{" + b + ",\"pos\":0}", &reply), 200)
        << "the attachment is still there";
}

// The deletion is logged for the user of the request's session.
TEST_F(AttachmentRoutesTest, DeletionRecordsTheSessionsUser) {
    FixtureIds ids;
    const int32_t id = StoreFixture(kStoredFormats[2], ids);
    // User 5 differs from the user 1 logged for a plain Post, so a fixed user id in the route
    // would be noticed.
    const std::string user = Session(5, "bob");
    EXPECT_EQ(Call(handle_document_note_attachment_delete, "/document/note/attachment/delete",
                   "{" + Note(id, kStoredFormats[2], ids.b) + ",\"pos\":0}", user),
              200);
    // The columns are selected as user, then operation: "5|7" is bob's session and the operation
    // of a deleted attachment.
    EXPECT_EQ(Sql("SELECT USER_ID, OP_ID FROM OPERATIONS"), "5|7\n");
}

}  // namespace
