// What a stored ".qbz" or ".qbe" may inflate to: at most the document's load
// limits (a multiple of the file's size, and a ceiling), checked while the
// body inflates. A file past them is refused like a damaged one and leaves
// no notes; one within them loads whole.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "document/documents_list.h"
#include "document/load_limits.h"
#include "html_container_test_support.h"

namespace {

const std::string kPassword = "pw";

// A document of one note whose text is `letters` copies of one letter: it
// inflates to far more than its file holds.
std::string letters_document(size_t letters) {
    return htmltest::qbd(htmltest::note("NOTE1", "Letters", std::string(letters, 'a')));
}

std::string file_of(const std::string& extension, const std::string& text,
                    const std::string& stream) {
    if (extension == ".qbz") {
        return container::qbz_file(stream, stream.size());
    }
    return container::qbe_file(3, kPassword, text, stream);
}

}  // namespace

TEST(DocumentLoadLimits, MaxInflatedBytesIsTheRatioTimesTheSizeUnderTheCeiling) {
    const struct {
        int64_t ratio;
        int64_t ceiling;
        int64_t file_size;
        int64_t expected;
    } cases[] = {
        {64, INT64_MAX, 1000, 64000},
        {64, 50000, 1000, 50000},
        {1, INT64_MAX, 1000, 1000},
        {0, INT64_MAX, 1000, 1000},  // below 1 counts as 1
        {-5, INT64_MAX, 1000, 1000},
        {64, 0, 1000, 1},
        {64, INT64_MAX, 0, 64},  // an empty or unreadable file: one byte's worth
        {64, INT64_MAX, -1, 64},
        {65536, INT64_MAX, INT64_MAX / 2, INT64_MAX},  // saturates
        {65536, int64_t{16} << 30, int64_t{1} << 40, int64_t{16} << 30},
    };
    for (const auto& c : cases) {
        DocumentLoadLimits limits;
        limits.max_inflate_ratio = c.ratio;
        limits.max_inflated_bytes = c.ceiling;
        EXPECT_EQ(limits.MaxInflatedBytes(c.file_size), c.expected)
            << c.ratio << " " << c.ceiling << " " << c.file_size;
    }
    EXPECT_EQ(DocumentLoadLimits().max_inflate_ratio, 64);
}

// The limits travel with the document into its format object, and the list
// of open documents gives every new document its own.
TEST(HtmlContainerInflation, RefusesWhatInflatesBeyondTheDocumentsLimits) {
    qbtest::TempDir dir;
    container::Registration registration;
    const std::string text = letters_document(200000);
    const std::string stream = container::zlib_compress(dir, text);
    for (const std::string extension : {".qbz", ".qbe"}) {
        SCOPED_TRACE(extension);
        const std::string file = file_of(extension, text, stream);
        const std::string path = dir.File("letters" + extension);
        qbtest::write_file(path, file);
        const int64_t inflated = static_cast<int64_t>(text.size());
        const int64_t size = static_cast<int64_t>(file.size());
        // The ratio this file needs, rounded up.
        const int64_t needed = (inflated + size - 1) / size;
        ASSERT_GT(needed, 64) << "the text must compress beyond the default ratio";
        const struct {
            int64_t ratio;
            int64_t ceiling;
            bool loads;
        } cases[] = {
            {DocumentLoadLimits::kDefaultMaxInflateRatio, INT64_MAX, false},
            {needed, INT64_MAX, true},
            {needed - 1, INT64_MAX, false},
            {needed, inflated, true},
            {needed, inflated - 1, false},
            {65536, inflated, true},
            {65536, 1000, false},
            {1, INT64_MAX, false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(c.ratio) + " " + std::to_string(c.ceiling));
            NoteDocument doc;
            doc.load_limits.max_inflate_ratio = c.ratio;
            doc.load_limits.max_inflated_bytes = c.ceiling;
            qbtest::LogCapture log(3);
            const int result = doc.Load(path, kPassword, 0, true, false, -1);
            if (c.loads) {
                ASSERT_EQ(result, kLoadOk);
                ASSERT_EQ(doc.GetNoteCount(), 1);
                EXPECT_EQ(doc.notes[0].rich_text.GetText().size(), 200000u);
            } else {
                EXPECT_EQ(result, kLoadNotDocument);
                EXPECT_EQ(doc.GetNoteCount(), 0);
                EXPECT_TRUE(log.Contains("Document body: inflates to more than"));
            }
        }

        DocumentsList list;
        DocumentLoadLimits generous;
        generous.max_inflate_ratio = needed;
        list.SetLoadLimits(generous);
        NoteDocument* opened = list.GetDocument(list.AddDocument(true, -1));
        EXPECT_EQ(opened->Load(path, kPassword, 0, true, false, -1), kLoadOk);
        NoteDocument strict;  // the library's default ratio
        EXPECT_EQ(strict.Load(path, kPassword, 0, true, false, -1), kLoadNotDocument);
    }
}

// A merge into a document that holds notes decodes the body before it reads
// it: the limit holds there too, and the document keeps only its own note.
TEST(HtmlContainerInflation, MergeIsRefusedWithTheDocumentUnchanged) {
    qbtest::TempDir dir;
    const std::string text = letters_document(200000);
    const std::string stream = container::zlib_compress(dir, text);
    const std::string path = dir.File("letters.qbz");
    qbtest::write_file(path, container::qbz_file(stream, stream.size()));
    NoteDocument doc;
    const int top = doc.InsertNote("", -1);
    FormatIO_ZlibHTML format;
    format.report_progress = false;
    EXPECT_EQ(format.Load(path, &doc, top), kLoadNotDocument);
    EXPECT_EQ(doc.GetNoteCount(), 1);
    format.load_limits.max_inflate_ratio = 65536;
    EXPECT_EQ(format.Load(path, &doc, top), kLoadOk);
    EXPECT_EQ(doc.GetNoteCount(), 2);
}
