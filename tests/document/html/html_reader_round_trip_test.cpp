// A document with every note field and the escaping cases of the reader
// (bullets, fonts, pictures between tagged text, clones), written by the
// writer and read back: the same document, and the same bytes again.

#include <gtest/gtest.h>

#include <string>

#include "html_round_trip_support.h"

using roundtrip::build;
using roundtrip::expect_same_document;

TEST(HtmlReaderRoundTrip, AFileReadsBackAsTheDocumentAndWritesTheSameBytes) {
    qbtest::TempDir dir;
    NoteDocument original;
    build(original);
    const std::string path = dir.File("doc.qbd");
    FormatIO_HTML writer;
    writer.report_progress = false;
    ASSERT_EQ(writer.Save(path, htmltest::walk_all(original)), 0);
    const std::string written = qbtest::read_file(path);

    NoteDocument copy;
    FormatIO_HTML reader;
    ASSERT_EQ(reader.Load(path, &copy, -1), 0);
    expect_same_document(original, copy);

    EXPECT_EQ(htmltest::write(copy, htmltest::walk_all(copy)), written)
        << "reading and writing again changes nothing";
}

TEST(HtmlReaderRoundTrip, ANoteTextReadsBackThroughTheNoteRoutesPath) {
    NoteDocument original;
    build(original);
    const std::string text = htmltest::write(original, htmltest::walk_all(original));
    NoteDocument copy;
    FormatIO_HTML reader;
    ASSERT_EQ(reader.LoadFromString(text, &copy), 0);
    expect_same_document(original, copy);
}
