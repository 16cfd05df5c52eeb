// The document library's long work reaches the handler's checkpoints
// (foundation/handler_turn.h) at a bounded granularity: a save in every
// format, a note's HTML written and read, its hashes, an SQLite statement.
// Checked by counts and by the work done between two checkpoints, never by
// the clock.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>

#include "document/db/cpp_sqlite3.h"
#include "document/db/sql_work_bound.h"
#include "document/document_walk.h"
#include "document/html/format_io_html.h"
#include "document/note_document.h"
#include "document/standard_formats.h"
#include "document/utf8_offsets.h"
#include "foundation/handler_turn.h"
#include "foundation/safe_file.h"
#include "tests/support/test_support.h"

namespace {

using qbtest::TempDir;

// The test thread's handler turn while it lives: counts the checkpoints
// and, with a probe of the work done so far, keeps the most work done
// between two of them (from the start, and up to Finish).
class SafePointTurn final : public HandlerTurn {
  public:
    explicit SafePointTurn(std::function<int64_t()> probe = nullptr)
        : probe_(std::move(probe)), last_(probe_ ? probe_() : 0) {
        HandlerTurn::SetCurrent(this);
    }
    ~SafePointTurn() override { HandlerTurn::SetCurrent(nullptr); }
    SafePointTurn(const SafePointTurn&) = delete;
    SafePointTurn& operator=(const SafePointTurn&) = delete;

    void Checkpoint() override {
        ++count_;
        Step();
    }
    bool Release() override { return false; }
    void Retake() override {}
    int64_t WaitedUs() const override { return 0; }

    void Finish() {
        Step();
        HandlerTurn::SetCurrent(nullptr);
    }
    int64_t count() const { return count_; }
    int64_t most_between() const { return most_between_; }

  private:
    void Step() {
        if (probe_) {
            const int64_t now = probe_();
            most_between_ = std::max(most_between_, now - last_);
            last_ = now;
        }
    }

    std::function<int64_t()> probe_;
    int64_t last_ = 0;
    int64_t count_ = 0;
    int64_t most_between_ = 0;
};

int64_t file_size(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

constexpr int kNotes = 3000;
constexpr size_t kLargeText = size_t{2} << 20;
constexpr const char* kPassword = "safe points";

// Text of `size` bytes in lines of words drawn at random (so that it
// compresses no better than prose), a bold word in each, with characters
// the writer escapes.
void fill_note(NoteNode& note, size_t size, uint32_t& seed) {
    static const char* const kWords[] = {"text", "<line>", "of",   "\"more\"", "&",    "escape",
                                         "über", "word",   "note", "résumé",   "sync", "tree"};
    std::string text;
    int chars = 0;
    while (text.size() < size) {
        const int line_start = chars;
        for (int w = 0; w < 10; ++w) {
            seed = seed * 1103515245u + 12345u;
            const std::string word = std::string(kWords[(seed >> 16) % 12]) + " ";
            text += word;
            chars += utf8_length(word);
        }
        text += "\n";
        ++chars;
        for (const int kind : {kFmtBoldBegin, kFmtBoldEnd}) {
            FmtInfo tag;
            tag.kind = kind;
            tag.offset = line_start + (kind == kFmtBoldBegin ? 0 : 3);
            note.rich_text.formatting.Add(tag);
        }
    }
    note.rich_text.SetText(text);
}

void build_notes(NoteDocument& doc, int count, size_t text_size) {
    uint32_t seed = 7;
    doc.SetBatchMode(true);
    std::string parent;
    for (int i = 0; i < count; ++i) {
        const int index = doc.InsertNote(i % 50 == 0 ? std::string() : parent, -1);
        NoteNode& note = doc.notes[index];
        note.title = "Note " + std::to_string(i);
        fill_note(note, text_size, seed);
        if (i % 50 == 0) {
            parent = note.id;
        }
    }
    doc.SetBatchMode(false);
}

int save_as(NoteDocument& doc, const std::string& path) {
    DocumentWalk walk;
    walk.Init(&doc, nullptr, kWalkAll, -1, false);
    return doc.Save(path, walk, false, 0, "", kPassword, 0, doc.clone_mode, true);
}

// One kind of long work: `units` of it (bytes, notes, rows) must see at
// least one checkpoint every `per_checkpoint` units. With a probe of the
// units done so far, that is checked between every two checkpoints;
// otherwise by their count.
struct LongWork {
    const char* name;
    int64_t units;
    int64_t per_checkpoint;
    std::string file;  // the output whose bytes are the units, if any
    std::function<bool()> run;
};

TEST(DocumentSafePoints, LongWorkReachesCheckpointsAtABoundedGranularity) {
    register_document_formats();
    TempDir dir;
    NoteDocument doc;
    build_notes(doc, kNotes, 600);
    NoteDocument large;
    build_notes(large, 1, kLargeText);
    large.export_options.body_only = true;

    // The HTML a client sends for a note's text, as the note's export.
    std::string body;
    {
        FormatIO_HTML writer;
        DocumentWalk walk;
        walk.Init(&large, nullptr, kWalkNode, 0, false);
        ASSERT_EQ(writer.SaveToString(body, &large, walk), kSaveOk);
    }

    const std::string qbd = dir.File("d.qbd");
    const std::string qbz = dir.File("d.qbz");
    const std::string qbe = dir.File("d.qbe");
    // A file grows by the cipher's buffer at most at once.
    constexpr int64_t kFileStep = 64 << 10;
    std::string written;
    const LongWork cases[] = {
        {"save .qbd", 0, kFileStep, qbd, [&] { return save_as(doc, qbd) == kSaveOk; }},
        {"save .qbz", 0, kFileStep, qbz, [&] { return save_as(doc, qbz) == kSaveOk; }},
        {"save .qbe", 0, kFileStep, qbe, [&] { return save_as(doc, qbe) == kSaveOk; }},
        {"save .qbdb (notes)", kNotes, 8, "",
         [&] { return save_as(doc, dir.File("d.qbdb")) == kSaveOk; }},
        {"save .qbde (notes)", kNotes, 8, "",
         [&] { return save_as(doc, dir.File("d.qbde")) == kSaveOk; }},
        {"note written as HTML (bytes)", static_cast<int64_t>(kLargeText), 64 << 10, "",
         [&] {
             FormatIO_HTML writer;
             DocumentWalk walk;
             walk.Init(&large, nullptr, kWalkNode, 0, false);
             return writer.SaveToString(written, &large, walk) == kSaveOk;
         }},
        {"note maps rebuilt (notes)", kNotes, NoteDocument::kNotesPerCheckpoint, "",
         [&] {
             doc.RebuildIDMaps();
             return doc.GetIdxFromID(doc.notes[kNotes - 1].id) == kNotes - 1;
         }},
        {"hashes of every note (notes)", kNotes, NoteDocument::kFetchesPerCheckpoint, "",
         [&] {
             doc.UpdateNoteHashes(false);
             return true;
         }},
        {"note hashes (bytes)", static_cast<int64_t>(kLargeText), 256 << 10, "",
         [&] {
             large.notes[0].UpdateHashes();
             return !large.notes[0].html_hash.empty();
         }},
        {"note read from HTML (bytes)", static_cast<int64_t>(body.size()), 16 << 10, "",
         [&] {
             NoteDocument parsed;
             FormatIO_HTML reader;
             return reader.LoadFromString(body, &parsed) == kLoadOk && parsed.GetNoteCount() == 1 &&
                    parsed.notes[0].rich_text.GetText() == large.notes[0].rich_text.GetText();
         }},
    };
    for (LongWork work : cases) {
        SCOPED_TRACE(work.name);
        // A file's bytes so far: its ".part" file, then the file itself. Its
        // size comes from a first save without a turn.
        std::function<int64_t()> probe;
        if (!work.file.empty()) {
            ASSERT_TRUE(work.run());
            work.units = file_size(work.file);
            ASSERT_GT(work.units, 4 * work.per_checkpoint);
            probe = [path = work.file] { return file_size(part_path(path)) + file_size(path); };
        }
        SafePointTurn turn(probe);
        ASSERT_TRUE(work.run());
        turn.Finish();
        EXPECT_GE(turn.count(), work.units / work.per_checkpoint);
        if (probe) {
            EXPECT_LE(turn.most_between(), work.per_checkpoint);
        }
    }
}

// What is made in parts joins into what one run made: an attachment's
// encoding, a large note's text with its line ends and escapes, and its
// formatting come back whole from a saved file.
TEST(DocumentSafePoints, WorkInPartsKeepsTheDocument) {
    register_document_formats();
    TempDir dir;
    NoteDocument doc;
    build_notes(doc, 2, kLargeText);
    NoteNode& note = doc.notes[1];
    AttachmentInfo attachment;
    attachment.title = "data.bin";
    uint32_t seed = 11;
    for (int i = 0; i < (1 << 20) + 7; ++i) {  // several parts, and not whole lines of the code
        seed = seed * 1103515245u + 12345u;
        attachment.data += static_cast<char>(seed >> 24);
    }
    attachment.size = static_cast<int>(attachment.data.size());
    note.attachments = {attachment};
    note.has_attachments = true;
    // A CR LF pair across the writer's text parts stays one line end (a
    // line end reads back as LF).
    std::string text = note.rich_text.GetText();
    const std::string expected = text.substr(0, (64 << 10) - 1) + "\n" + text.substr(64 << 10);
    text.replace((64 << 10) - 1, 1, "\r\n");
    note.rich_text.SetText(text);

    for (const char* name : {"w.qbd", "w.qbz", "w.qbe"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.File(name);
        {
            SafePointTurn turn;
            ASSERT_EQ(save_as(doc, path), kSaveOk);
        }
        NoteDocument loaded;
        ASSERT_EQ(loaded.Load(path, kPassword, 0, false, false, -1), kLoadOk);
        ASSERT_EQ(loaded.GetNoteCount(), 2);
        const NoteNode& back = loaded.notes[loaded.GetIdxFromID(note.id)];
        const std::string& read = back.rich_text.GetText();
        const auto differs =
            std::mismatch(read.begin(), read.end(), expected.begin(), expected.end());
        EXPECT_TRUE(read == expected)
            << "first difference at byte " << (differs.first - read.begin()) << " of "
            << read.size() << " (expected " << expected.size() << ")";
        EXPECT_EQ(back.rich_text.formatting.GetCount(), note.rich_text.formatting.GetCount());
        ASSERT_EQ(back.attachments.size(), 1u);
        EXPECT_TRUE(back.attachments[0].data == attachment.data);
    }
}

// A long statement on a document's connection reaches the handler's
// checkpoint every so many of its instructions.
TEST(DocumentSafePoints, LongStatementReachesCheckpoints) {
    TempDir dir;
    CppSQLite3DB db;
    CppSQLite3Exception err;
    ASSERT_TRUE(db.Open(dir.File("s.db").c_str(), &err));
    SqlWorkBound bound;
    bound.Attach(db);
    constexpr int kRows = 200000;
    // A row of a recursive query takes well over 5 instructions.
    constexpr int64_t kInstructions = int64_t{5} * kRows;
    SafePointTurn turn;
    {
        SqlWorkBound::Operation op(bound, 0);
        const std::string sql =
            "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c "
            "WHERE i<" +
            std::to_string(kRows) + ") SELECT max(i) FROM c";
        EXPECT_EQ(db.ExecuteScalar(sql.c_str(), &err), kRows) << err.Message();
    }
    turn.Finish();
    EXPECT_GE(turn.count(),
              kInstructions / (SqlWorkBound::kCheckInstructions * SqlWorkBound::kCheckpointCalls));
}

}  // namespace
