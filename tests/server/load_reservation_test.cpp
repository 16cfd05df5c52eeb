// What a load reserves against the bound on open documents, set against
// what the loaded document then measures (estimate_document_memory), for
// every format: the readers count what the estimate counts, in its terms,
// and their working memory only while it lives, so a document opens alone
// under a bound a quarter above its measured size (2 MiB above for a small
// one). A database document's load counts its connection's page cache at
// the most the cache may hold until the document is open (the cache fills
// inside a query, before the reader sees a row): up to half a MiB more.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "server/open_documents.h"
#include "server/tree_route.h"
#include "tests/server/stored_document_support.h"

namespace {

constexpr int64_t kReservationMiB = int64_t{1} << 20;

struct ReservationShape {
    const char* name;
    void (*build)(NoteDocument& doc);
};

std::ostream& operator<<(std::ostream& out, const ReservationShape& shape) {
    return out << shape.name;
}

// 5,000 notes in a wide tree a few levels deep, each with a title, a line
// of text and its hashes.
void build_many_notes(NoteDocument& doc) {
    doc.SetBatchMode(true);
    std::vector<std::string> ids;
    for (int i = 0; i < 5000; ++i) {
        const std::string parent = i < 10 ? std::string() : ids[static_cast<size_t>(i - 10) / 10];
        const int index = qbtest::add_note(
            doc, parent, "Note " + std::to_string(i),
            "The text of note " + std::to_string(i) + ", a line as notes have them.");
        doc.notes[index].UpdateHashes();
        ids.push_back(doc.notes[index].id);
    }
    doc.SetBatchMode(false);
}

// One note of 300,000 letters, every other one bold: short formatted runs,
// whose tags take far more than the text.
void build_formatting_runs(NoteDocument& doc) {
    constexpr int kLetters = 300000;
    const int index = qbtest::add_note(doc, "", "Runs", std::string(kLetters, 'a'));
    FmtInfoList& tags = doc.notes[index].rich_text.formatting;
    for (int i = 0; i < kLetters; i += 2) {
        FmtInfo begin;
        begin.kind = kFmtBoldBegin;
        begin.offset = i;
        tags.Add(begin);
        FmtInfo end;
        end.kind = kFmtBoldEnd;
        end.offset = i + 1;
        tags.Add(end);
    }
}

// One note of 3 MiB of plain text.
void build_long_text(NoteDocument& doc) {
    std::string text;
    while (text.size() < static_cast<size_t>(3 * kReservationMiB)) {
        text += "A line of plain text, one of many in a long note.\n";
    }
    qbtest::add_note(doc, "", "Long", text);
}

const ReservationShape kReservationShapes[] = {
    {"ManyNotes", build_many_notes},
    {"FormattingRuns", build_formatting_runs},
    {"LongText", build_long_text},
};

class LoadReservationTableTest
    : public qbtest::StoredDocumentTest,
      public testing::WithParamInterface<std::tuple<ReservationShape, qbtest::StoredFormat>> {
  protected:
    void SetUp() override {
        StoredDocumentTest::SetUp();
        saved_limit_ = open_documents().GetMemoryLimit();
    }
    void TearDown() override {
        open_documents().SetMemoryLimit(saved_limit_);
        StoredDocumentTest::TearDown();
    }
    int Tree(int32_t id, const std::string& password) {
        return Post(handle_document_tree, qbtest::json_body({{"id", id}, {"password", password}}));
    }

    int64_t saved_limit_ = 0;
};

TEST_P(LoadReservationTableTest, ADocumentOpensAloneUnderAQuarterAboveItsMeasuredSize) {
    const auto& [shape, format] = GetParam();
    NoteDocument doc;
    shape.build(doc);
    const int32_t id = Store(doc, format.extension, format.password);
    const bool database = std::string(format.extension).starts_with(".qbd") &&
                          std::string(format.extension).size() == 5;

    // Measured with room to spare.
    open_documents().SetMemoryLimit(int64_t{1} << 40);
    qbtest::LogCapture log(4);
    ASSERT_EQ(Tree(id, format.password), 200);
    const int64_t measured = open_documents().OpenBytes();
    close_all_documents();
    ASSERT_EQ(open_documents().OpenBytes(), 0);

    const int64_t bound =
        std::max(measured + measured / 4,
                 measured + 2 * kReservationMiB + (database ? kReservationMiB / 2 : 0));
    open_documents().SetMemoryLimit(bound);
    EXPECT_EQ(Tree(id, format.password), 200)
        << shape.name << format.extension << " measures " << measured << " bytes\n"
        << log.Text().substr(log.Text().size() > 3000 ? log.Text().size() - 3000 : 0);
    // The server's own account of the load, for the record.
    const std::string text = log.Text();
    const size_t at = text.rfind(" bytes reserved at most");
    const size_t line = text.rfind("loaded: ", at);
    if (at != std::string::npos && line != std::string::npos) {
        const int64_t reserved = std::stoll(text.substr(line + 8, at - line - 8));
        std::printf("%s%s: measured %.2f MiB, reserved at most %.2f MiB (%.3fx)\n", shape.name,
                    format.extension, static_cast<double>(measured) / kReservationMiB,
                    static_cast<double>(reserved) / kReservationMiB,
                    static_cast<double>(reserved) / static_cast<double>(measured));
    }
}

INSTANTIATE_TEST_SUITE_P(
    ShapesAndFormats, LoadReservationTableTest,
    testing::Combine(testing::ValuesIn(kReservationShapes),
                     testing::ValuesIn(qbtest::kStoredFormats)),
    [](const testing::TestParamInfo<std::tuple<ReservationShape, qbtest::StoredFormat>>& info) {
        return std::string(std::get<0>(info.param).name) + "_" +
               std::string(std::get<1>(info.param).extension + 1);
    });

}  // namespace
