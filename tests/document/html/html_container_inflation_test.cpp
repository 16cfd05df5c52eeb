// What a stored ".qbz" or ".qbe" may inflate to: at most the document's load
// limits (a multiple of the compressed bytes read, an allowance, and a
// ceiling), checked while the body inflates. A file past them is refused
// like a damaged one and leaves no notes; one within them loads whole.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <iterator>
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

TEST(DocumentLoadLimits, MaxInflatedBytesIsTheRatioTimesTheBytesReadPlusTheAllowance) {
    const struct {
        int64_t ratio;
        int64_t allowance;
        int64_t ceiling;
        int64_t read;
        int64_t expected;
    } cases[] = {
        {64, 0, INT64_MAX, 1000, 64000},
        {64, 4096, INT64_MAX, 1000, 68096},
        {64, 4096, 50000, 1000, 50000},
        {1, 0, INT64_MAX, 1000, 1000},
        {0, 0, INT64_MAX, 1000, 1000},  // below 1 counts as 1
        {-5, -7, INT64_MAX, 1000, 1000},
        {64, 0, 0, 1000, 1},
        {64, 0, INT64_MAX, 0, 1},  // nothing read yet: at least one byte
        {64, 4096, INT64_MAX, 0, 4096},
        {64, 4096, INT64_MAX, -1, 4096},
        {65536, 4096, INT64_MAX, INT64_MAX / 2, INT64_MAX},  // saturates
        {2, INT64_MAX, INT64_MAX, 1000, INT64_MAX},
        {65536, 0, int64_t{16} << 30, int64_t{1} << 40, int64_t{16} << 30},
    };
    for (const auto& c : cases) {
        DocumentLoadLimits limits;
        limits.max_inflate_ratio = c.ratio;
        limits.inflate_allowance = c.allowance;
        limits.max_inflated_bytes = c.ceiling;
        EXPECT_EQ(limits.MaxInflatedBytes(c.read), c.expected)
            << c.ratio << " " << c.allowance << " " << c.ceiling << " " << c.read;
    }
    EXPECT_EQ(DocumentLoadLimits().max_inflate_ratio, 64);
    EXPECT_EQ(DocumentLoadLimits().inflate_allowance, 4 << 20);
}

TEST(DocumentLoadLimits, SqlValuesFitWhatARequestCarries) {
    const int64_t min = DocumentLoadLimits::kMinSqlValueBytes;
    const int64_t slack = DocumentLoadLimits::kSqlRowSlack;
    EXPECT_EQ(DocumentLoadLimits::SqlValueBytesFor(4096), min);
    EXPECT_EQ(DocumentLoadLimits::SqlValueBytesFor(-1), min);
    EXPECT_EQ(DocumentLoadLimits::SqlValueBytesFor(int64_t{1} << 30), (int64_t{1} << 30) + slack);
    EXPECT_EQ(DocumentLoadLimits::SqlValueBytesFor(int64_t{16} << 30), INT32_MAX);
    EXPECT_EQ(DocumentLoadLimits().max_sql_value_bytes, min);
}

// The limits travel with the document into its format object, and the list
// of open documents gives every new document its own.
TEST(HtmlContainerInflation, RefusesWhatInflatesBeyondTheDocumentsLimits) {
    qbtest::TempDir dir;
    container::Registration registration;
    const std::string text = letters_document(200000);
    const std::string stream = container::zlib_compress(dir, text);
    const int64_t inflated = static_cast<int64_t>(text.size());
    ASSERT_GT(inflated / static_cast<int64_t>(stream.size()), 64)
        << "the text must compress beyond the default ratio";
    for (const std::string extension : {".qbz", ".qbe"}) {
        SCOPED_TRACE(extension);
        const std::string path = dir.File("letters" + extension);
        qbtest::write_file(path, file_of(extension, text, stream));
        const struct {
            int64_t ratio;
            int64_t allowance;
            int64_t ceiling;
            bool loads;
        } cases[] = {
            {DocumentLoadLimits::kDefaultMaxInflateRatio, 0, INT64_MAX, false},
            {65536, 0, INT64_MAX, true},
            {65536, 0, inflated, true},
            {65536, 0, inflated - 1, false},
            {65536, 0, 1000, false},
            {1, 0, INT64_MAX, false},
            // The allowance alone lets a short stream through, or not.
            {1, inflated, INT64_MAX, true},
            {1, inflated / 2, INT64_MAX, false},
            {DocumentLoadLimits::kDefaultMaxInflateRatio,
             DocumentLoadLimits::kDefaultInflateAllowance, INT64_MAX, true},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(c.ratio) + " " + std::to_string(c.allowance) + " " +
                         std::to_string(c.ceiling));
            NoteDocument doc;
            doc.load_limits.max_inflate_ratio = c.ratio;
            doc.load_limits.inflate_allowance = c.allowance;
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
        generous.max_inflate_ratio = 65536;
        generous.inflate_allowance = 0;
        list.SetLoadLimits(generous);
        NoteDocument* opened = list.GetDocument(list.AddDocument(true, -1));
        EXPECT_EQ(opened->Load(path, kPassword, 0, true, false, -1), kLoadOk);
        NoteDocument strict;  // the library's default ratio and a small allowance
        strict.load_limits.inflate_allowance = 4096;
        EXPECT_EQ(strict.Load(path, kPassword, 0, true, false, -1), kLoadNotDocument);
    }
}

// Bytes after the compressed stream buy it nothing: a short stream of
// 2 MiB of text, padded with zero bytes up to where the file's size times
// the ratio would cover the text, is refused once the text passes the
// ratio times the compressed bytes read plus the allowance, whether the
// size field counts the padding or not. What reached the reader by then is
// within that bound (the log states it).
TEST(HtmlContainerInflation, PaddingAfterTheStreamBuysNoOutput) {
    qbtest::TempDir dir;
    container::Registration registration;
    constexpr int64_t kAllowance = 64 << 10;
    const std::string text = letters_document(2 << 20);
    const std::string stream = container::zlib_compress(dir, text);
    const int64_t ratio = DocumentLoadLimits::kDefaultMaxInflateRatio;
    // Enough padding for the old rule (the file's size) to admit the text.
    const std::string padding(static_cast<size_t>(static_cast<int64_t>(text.size()) / ratio), '\0');
    ASSERT_LT(static_cast<int64_t>(stream.size()) * ratio + kAllowance,
              static_cast<int64_t>(text.size()));
    for (const std::string extension : {".qbz", ".qbe"}) {
        for (const bool size_counts_padding : {false, true}) {
            SCOPED_TRACE(extension + (size_counts_padding ? " padded size" : " stream size"));
            std::string file;
            if (extension == ".qbz") {
                file = container::qbz_file(stream + padding, size_counts_padding
                                                                 ? stream.size() + padding.size()
                                                                 : stream.size());
            } else {
                file = container::qbe_file(3, kPassword, text, stream + padding);
                if (!size_counts_padding) {
                    // The size field (after the signature, tag, salt, digest and
                    // reserved field) names the stream alone.
                    const size_t at = 8 + 4 + 4 + 20 + 8;
                    file.replace(at, 8, container::big_endian64(stream.size()));
                }
            }
            const std::string path = dir.File("padded" + extension);
            qbtest::write_file(path, file);
            NoteDocument doc;
            doc.load_limits.inflate_allowance = kAllowance;
            qbtest::LogCapture log(3);
            EXPECT_EQ(doc.Load(path, kPassword, 0, true, false, -1), kLoadNotDocument);
            EXPECT_EQ(doc.GetNoteCount(), 0);
            long long limit = -1;
            long long read = -1;
            const std::string text_log = log.Text();
            const size_t at = text_log.find("Document body: inflates to more than ");
            ASSERT_NE(at, std::string::npos) << text_log;
            ASSERT_EQ(std::sscanf(text_log.c_str() + at,
                                  "Document body: inflates to more than %lld bytes from %lld",
                                  &limit, &read),
                      2);
            EXPECT_LE(read, static_cast<long long>(stream.size()));
            EXPECT_EQ(limit, read * ratio + kAllowance);
        }
    }
}

// A large document of ordinary text loads under the default ratio with no
// allowance at all: the rule costs real documents nothing.
TEST(HtmlContainerInflation, ALargeOrdinaryDocumentLoads) {
    qbtest::TempDir dir;
    container::Registration registration;
    std::string body;
    uint32_t seed = 12345;
    const char* words[] = {"note",  "sync",   "server", "meeting", "budget", "list", "idea",
                           "draft", "review", "plan",   "call",    "email",  "task", "Tuesday"};
    for (int n = 0; n < 2000; ++n) {
        std::string words_text;
        for (int w = 0; w < 120; ++w) {
            seed = seed * 1103515245 + 12345;
            words_text += words[(seed >> 16) % std::size(words)];
            words_text += (seed >> 8) % 7 == 0 ? ".\n" : " ";
            words_text += std::to_string((seed >> 4) % 1000) + " ";
        }
        body += htmltest::note("N" + std::to_string(n), "Note " + std::to_string(n), words_text);
    }
    const std::string text = htmltest::qbd(body);
    ASSERT_GT(text.size(), 2u << 20);
    const std::string stream = container::zlib_compress(dir, text);
    for (const std::string extension : {".qbz", ".qbe"}) {
        SCOPED_TRACE(extension);
        const std::string path = dir.File("large" + extension);
        qbtest::write_file(path, file_of(extension, text, stream));
        NoteDocument doc;
        doc.load_limits.inflate_allowance = 0;
        ASSERT_EQ(doc.Load(path, kPassword, 0, true, false, -1), kLoadOk);
        EXPECT_EQ(doc.GetNoteCount(), 2000);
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
    format.load_limits.inflate_allowance = 0;
    EXPECT_EQ(format.Load(path, &doc, top), kLoadNotDocument);
    EXPECT_EQ(doc.GetNoteCount(), 1);
    format.load_limits.max_inflate_ratio = 65536;
    EXPECT_EQ(format.Load(path, &doc, top), kLoadOk);
    EXPECT_EQ(doc.GetNoteCount(), 2);
}
