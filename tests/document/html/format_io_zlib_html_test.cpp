// The compressed HTML format (".qbz"): round trips of every note field, the
// header and body checked byte by byte with Python's zlib, files built by
// hand, the plain conversion and the kept file.

#include "document/html/format_io_zlib_html.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/progress.h"
#include "html_container_test_support.h"
#include "html_round_trip_support.h"

namespace {

const std::string kHtml =
    htmltest::qbd(htmltest::note("NOTE00000000000000000A", "First", "one <B>bold</B> text") +
                  htmltest::note("NOTE00000000000000000B", "Second", "two"));

// The caller owns the format object, since several tests look at its kept file or save with it
// again after the load.
int load(FormatIO_ZlibHTML& format, NoteDocument& doc, const std::string& path) {
    format.report_progress = false;
    return format.Load(path, &doc, -1);
}

// Saves `doc` to `path` with a new format object; its result.
int save(NoteDocument& doc, const std::string& path) {
    // The writer ends with this function and lets go of the file it kept, so a later load can take
    // the lock itself.
    FormatIO_ZlibHTML writer;
    writer.report_progress = false;
    return writer.Save(path, htmltest::walk_all(doc));
}

}  // namespace

TEST(ZlibHtml, EveryNoteFieldReadsBackAndWritesTheSameBytes) {
    qbtest::TempDir dir;
    NoteDocument original;
    roundtrip::build(original);
    const std::string path = dir.File("doc.qbz");
    ASSERT_EQ(save(original, path), 0);

    NoteDocument copy;
    FormatIO_ZlibHTML reader;
    ASSERT_EQ(load(reader, copy, path), 0);
    roundtrip::expect_same_document(original, copy);

    const std::string again = dir.File("again.qbz");
    ASSERT_EQ(save(copy, again), 0);
    // Equal bytes show two things at once: the copy lost nothing that the writer puts out, and the
    // output depends on the document alone, not on the time or the object that saves it.
    EXPECT_EQ(qbtest::read_file(again), qbtest::read_file(path));
}

TEST(ZlibHtml, HeaderLayoutAndBodyInflatedByPython) {
    qbtest::TempDir dir;
    NoteDocument doc;
    roundtrip::build(doc);
    const std::string path = dir.File("doc.qbz");
    ASSERT_EQ(save(doc, path), 0);
    const std::string file = qbtest::read_file(path);
    // The header has 8 bytes signature, 5 tag, 8 reserved and 8 size, 29 in all. The assertion
    // also guards the accesses below, because substr throws when it starts beyond the end.
    ASSERT_GT(file.size(), 29u);

    EXPECT_EQ(file.substr(0, 8), "QUILLBOX");
    EXPECT_EQ(file.substr(8, 5), "zlib1");
    EXPECT_EQ(file.substr(13, 8), std::string(8, '\0'));
    // The size field counts the stream without the header: a file of 1029 bytes would hold 1000
    // here. Unlike the encrypted format there is no filling to allow for.
    EXPECT_EQ(container::read_big_endian64(file, 21), file.size() - 29);
    EXPECT_EQ(static_cast<unsigned char>(file[29]), 0x78) << "a zlib header starts the body";
    EXPECT_EQ(container::zlib_inflate(dir, file.substr(29)),
              htmltest::write(doc, htmltest::walk_all(doc)));
}

TEST(ZlibHtml, ReadsFilesBuiltByHandAndKeepsTheReservedField) {
    qbtest::TempDir dir;
    const std::string stream = container::zlib_compress(dir, kHtml);
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Each case must load the same two notes. Together they show that the tag is not compared,
    // that a size larger than the stream does no harm, and that reading stops at the end marker of
    // the stream, so the markup appended in the last case never becomes a note.
    const Case cases[] = {
        {"plain", container::qbz_file(stream, stream.size())},
        {"other tag", container::qbz_file(stream, stream.size(), "zzzz9", "RESERVED")},
        {"size beyond the stream", container::qbz_file(stream, stream.size() + 5000)},
        {"size of no file", container::qbz_file(stream, UINT64_MAX)},
        {"bytes after the stream", container::qbz_file(stream + "garbage<DL><DT>x", UINT64_MAX)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File("hand.qbz");
        qbtest::write_file(path, c.bytes);
        NoteDocument doc;
        FormatIO_ZlibHTML format;
        ASSERT_EQ(load(format, doc, path), 0);
        ASSERT_EQ(doc.GetNoteCount(), 2);
        EXPECT_EQ(doc.notes[0].title, "First");
        EXPECT_EQ(doc.notes[0].rich_text.GetText(), "one bold text");
        EXPECT_EQ(doc.notes[1].title, "Second");
        // The version stays 1 for the unknown tag too; it is not taken from the digit in the tag.
        EXPECT_EQ(format.GetContainerVersion(), 1);
    }

    // The reserved field goes back into the file unchanged.
    const std::string path = dir.File("hand.qbz");
    qbtest::write_file(path, container::qbz_file(stream, stream.size(), "zlib1", "RESERVED"));
    NoteDocument doc;
    FormatIO_ZlibHTML format;
    ASSERT_EQ(load(format, doc, path), 0);
    const std::string saved = dir.File("saved.qbz");
    // The same object has to do the saving because it carries the reserved bytes from the load. A
    // new writer puts zeros there, as the header test above expects.
    ASSERT_EQ(format.Save(saved, htmltest::walk_all(doc)), 0);
    EXPECT_EQ(qbtest::read_file(saved).substr(13, 8), "RESERVED");
}

TEST(ZlibHtml, KeepsItsFileUnderASharedLock) {
    qbtest::TempDir dir;
    NoteDocument doc;
    htmltest::add_note(doc, "NOTE00000000000000000A", "", "Only");
    const std::string path = dir.File("doc.qbz");
    {
        // The block limits the writer's life: its lock must be gone before the reader below can
        // keep the file for itself.
        FormatIO_ZlibHTML writer;
        writer.report_progress = false;
        ASSERT_EQ(writer.Save(path, htmltest::walk_all(doc)), 0);
        ASSERT_NE(writer.GetKeptFile(), nullptr);
        EXPECT_TRUE(writer.GetKeptFile()->IsLocked());
        File64 other;
        EXPECT_FALSE(other.Open(path, kFileWrite | kFileShareRead | kFileOpenExisting))
            << "no other handle writes the kept file";
    }

    NoteDocument copy;
    FormatIO_ZlibHTML reader;
    ASSERT_EQ(load(reader, copy, path), 0);
    ASSERT_NE(reader.GetKeptFile(), nullptr);
    EXPECT_TRUE(reader.GetKeptFile()->IsLocked());
    EXPECT_FALSE(reader.IsReadOnly());

    // While the file is kept, a second reader still reads it (opened for
    // reading only) but keeps nothing.
    NoteDocument second;
    FormatIO_ZlibHTML other_reader;
    ASSERT_EQ(load(other_reader, second, path), 0);
    EXPECT_EQ(second.GetNoteCount(), 1);
    EXPECT_EQ(other_reader.GetKeptFile(), nullptr);
}

TEST(ZlibHtml, ConvertToPlainWritesTheHtmlText) {
    qbtest::TempDir dir;
    const std::string stream = container::zlib_compress(dir, kHtml);
    const std::string path = dir.File("doc.qbz");
    // The extra bytes lie behind the end of the stream and must not turn up in the converted text.
    qbtest::write_file(path, container::qbz_file(stream, stream.size()) + "tail");
    const std::string out = dir.File("plain.qbd");
    qbtest::write_file(out, std::string(100000, 'x'));  // longer than the text: replaced whole

    FormatIO_ZlibHTML format;
    EXPECT_TRUE(format.ConvertToPlain(path, out, ""));
    EXPECT_EQ(qbtest::read_file(out), kHtml);

    // A stream cut short: no conversion, the old output stays.
    qbtest::write_file(path, container::qbz_file(stream.substr(0, stream.size() / 2), 1000000));
    EXPECT_FALSE(format.ConvertToPlain(path, out, ""));
    EXPECT_EQ(qbtest::read_file(out), kHtml);
    // A failed conversion must not leave its partial output beside the target either.
    EXPECT_FALSE(File64::Exists(out + ".part"));
    EXPECT_FALSE(format.ConvertToPlain(dir.File("missing.qbz"), out, ""));
}

TEST(ZlibHtml, AbortFlagStopsTheLoadWithNoNotes) {
    qbtest::TempDir dir;
    NoteDocument original;
    roundtrip::build(original);
    const std::string path = dir.File("doc.qbz");
    // The save comes before the flag is set, so that only the load meets it.
    ASSERT_EQ(save(original, path), 0);
    NoteDocument doc;
    FormatIO_ZlibHTML format;
    g_progress_abort = true;
    const int result = load(format, doc, path);
    // The flag is global and is cleared before any check, otherwise it would still be set for the
    // tests that follow.
    g_progress_abort = false;
    // An aborted load has its own answer, 1, distinct from the 5 given for damaged files.
    EXPECT_EQ(result, 1);
    EXPECT_EQ(doc.GetNoteCount(), 0);
}
