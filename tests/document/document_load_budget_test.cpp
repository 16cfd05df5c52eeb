// A load's memory budget: the meter holds what the load counts, asking its
// budget for more and giving back what it no longer needs, and stops for
// good once refused or asked to give way; every format's reader stops at
// its budget, empties the document it was making and answers
// kLoadNoResources, and the stored file loads whole afterwards. (Under the
// sanitizer build, whatever the stopped load made and did not give back is
// reported as a leak at the program's end.)

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "document/document_memory.h"
#include "document/document_walk.h"
#include "document/format_registry.h"
#include "document/load_budget.h"
#include "document/note_document.h"
#include "document/standard_formats.h"
#include "tests/support/test_support.h"

namespace {

// Holds up to |cap| bytes at once; asks to give way once |give_way_after|
// requests were granted (-1: never). Records every request.
class CappedBudget : public LoadBudget {
  public:
    explicit CappedBudget(int64_t cap, int give_way_after = -1)
        : cap_(cap), give_way_after_(give_way_after) {}

    bool Grow(int64_t bytes) override { return Take(bytes, grows); }
    bool TryGrow(int64_t bytes) override { return Take(bytes, tries); }
    void Release(int64_t bytes) override {
        released.push_back(bytes);
        held -= bytes;
    }
    bool StopWanted() const override {
        return give_way_after_ >= 0 && granted_asks_ >= give_way_after_;
    }

    std::vector<int64_t> grows;
    std::vector<int64_t> tries;
    std::vector<int64_t> released;
    int64_t held = 0;
    int64_t peak = 0;

  private:
    bool Take(int64_t bytes, std::vector<int64_t>& asks) {
        asks.push_back(bytes);
        if (bytes > cap_ - held) {
            return false;
        }
        held += bytes;
        peak = std::max(peak, held);
        ++granted_asks_;
        return true;
    }

    int64_t cap_;
    int give_way_after_;
    int granted_asks_ = 0;
};

using Asks = std::vector<int64_t>;

// The meter holds what the load counts and a step more while that is free
// (a sixteenth of what it holds, between the least and the most step), only
// what is needed once it is short, gives back what a falling count no
// longer needs beyond a step, and stops for good once refused or asked to
// give way.
TEST(LoadMeter, FollowsTheCountAndStopsForGood) {
    constexpr int64_t kMin = LoadMeter::kMinStep;
    constexpr int64_t kMax = LoadMeter::kMaxStep;
    constexpr int64_t kMiB = int64_t{1} << 20;
    LoadMeter unbounded;
    EXPECT_TRUE(unbounded.Hold(int64_t{1} << 40)) << "without a budget nothing stops";

    CappedBudget budget(8 * kMiB);
    LoadMeter meter(&budget);
    EXPECT_TRUE(meter.Hold(10));
    EXPECT_EQ(budget.tries, Asks{10 + kMin});
    EXPECT_TRUE(meter.Hold(kMin));  // within what it holds: not asked
    EXPECT_TRUE(meter.Hold(4 * kMiB));
    EXPECT_EQ(budget.tries, (Asks{10 + kMin, 4 * kMiB - 10}));
    EXPECT_EQ(meter.granted(), 4 * kMiB + kMin);
    // A step (a sixteenth now) does not fit beside the cap: what is needed.
    EXPECT_TRUE(meter.Hold(8 * kMiB - 1000));
    EXPECT_EQ(budget.tries.back(), 4 * kMiB - 1000 - kMin + (4 * kMiB + kMin) / 16);
    EXPECT_EQ(budget.grows, Asks{4 * kMiB - 1000 - kMin});
    EXPECT_EQ(meter.granted(), 8 * kMiB - 1000);
    EXPECT_EQ(budget.held, meter.granted());
    EXPECT_FALSE(meter.stopped());
    EXPECT_FALSE(meter.Hold(8 * kMiB + 1));
    EXPECT_EQ(budget.grows.back(), 1001);
    EXPECT_TRUE(meter.stopped());
    const size_t asks = budget.grows.size() + budget.tries.size();
    EXPECT_FALSE(meter.Hold(0)) << "a stop is for good";
    EXPECT_EQ(budget.grows.size() + budget.tries.size(), asks);
    EXPECT_EQ(budget.held, 8 * kMiB - 1000);
    EXPECT_TRUE(budget.released.empty());

    CappedBudget ample(int64_t{1} << 40);
    LoadMeter falling(&ample);
    EXPECT_TRUE(falling.Hold(16 * kMiB));
    EXPECT_EQ(falling.granted(), 16 * kMiB + kMin);
    EXPECT_TRUE(falling.Hold(15 * kMiB));  // within two steps: kept
    EXPECT_TRUE(ample.released.empty());
    EXPECT_TRUE(falling.Hold(4 * kMiB));  // down to a step above the count
    EXPECT_EQ(falling.granted(), 4 * kMiB + kMax);
    EXPECT_EQ(ample.released, Asks{12 * kMiB + kMin - kMax});
    EXPECT_EQ(ample.held, falling.granted());
    EXPECT_TRUE(falling.Hold(4 * kMiB + kMax)) << "asks nothing";
    EXPECT_EQ(ample.tries.size(), 1u);

    CappedBudget yielding(int64_t{1} << 40, 1);
    LoadMeter asked_to_yield(&yielding);
    EXPECT_TRUE(asked_to_yield.Hold(1));
    EXPECT_FALSE(asked_to_yield.Hold(1)) << "asked to give way: stops at the next checkpoint";
    EXPECT_EQ(yielding.tries.size() + yielding.grows.size(), 1u);
}

struct BudgetFormat {
    const char* extension;
    const char* password;
};

class ReaderBudgetTest : public testing::TestWithParam<BudgetFormat> {
  protected:
    // The standard formats in the registry for the test only.
    void SetUp() override { register_document_formats(); }
    void TearDown() override {
        for (int code : {kFormatHtmlPage, kFormatHtmlDocument, kFormatEncHtml, kFormatZlibHtml,
                         kFormatSqlite, kFormatSqliteEnc}) {
            FormatRegistry::Instance().Register(code, nullptr);
        }
    }

    // A document of 3,000 notes, each with a long title, formatted text, a
    // link and a tag, saved in the format's file: some 10 MiB once loaded.
    std::string Make(const qbtest::TempDir& dir) {
        const std::string path = dir.File(std::string("budget") + GetParam().extension);
        NoteDocument doc;
        doc.SetBatchMode(true);
        for (int i = 0; i < 3000; ++i) {
            NoteNode& note = doc.notes[doc.InsertNote("", -1)];
            note.SetTitle((std::string(1000, 't') + std::to_string(i)).c_str());
            note.SetText(("Text " + std::string(200, 'x')).c_str(), "", "", true);
            for (int k = 0; k < 20; k += 2) {
                FmtInfo tag;
                tag.kind = kFmtBoldBegin;
                tag.offset = k;
                note.rich_text.formatting.Add(tag);
                tag.kind = kFmtBoldEnd;
                tag.offset = k + 1;
                note.rich_text.formatting.Add(tag);
            }
            LinkInfo link;
            link.text = "Text";
            link.url = "https://example.org/" + std::to_string(i);
            link.UpdateLength(true);
            note.rich_text.links.Add(link, 0);
            note.SetTags("tag;other");
        }
        doc.SetBatchMode(false);
        DocumentWalk walk;
        walk.Init(&doc, nullptr, kWalkAll, -1, false);
        EXPECT_EQ(doc.Save(path, walk, false, 0, "", GetParam().password, 0, 0, true), kSaveOk);
        return path;
    }
};

// A reader stops once its budget refuses more or asks it to give way: the
// document it was making is emptied, and a later load finds the file whole.
TEST_P(ReaderBudgetTest, StopsAtItsBudgetAndEmptiesTheDocument) {
    qbtest::TempDir dir;
    const std::string path = Make(dir);
    constexpr int64_t kCap = int64_t{3} << 20;
    CappedBudget capped(kCap);
    CappedBudget yielding(int64_t{1} << 40, 2);
    for (CappedBudget* budget : {&capped, &yielding}) {
        NoteDocument doc;
        doc.load_budget = budget;
        EXPECT_EQ(doc.Load(path, GetParam().password, 0, false, false, -1), kLoadNoResources);
        EXPECT_FALSE(budget->tries.empty());
        EXPECT_EQ(doc.GetNoteCount(), 0) << "the partial document is emptied";
        EXPECT_EQ(doc.notes.capacity(), 0u);
        EXPECT_LT(document_heap_bytes(doc), 64 * 1024);
    }
    EXPECT_LE(capped.peak, kCap);

    NoteDocument whole;
    CappedBudget ample(int64_t{1} << 40);
    whole.load_budget = &ample;
    ASSERT_EQ(whole.Load(path, GetParam().password, 0, false, false, -1), kLoadOk);
    EXPECT_EQ(whole.GetNoteCount(), 3000);
    EXPECT_GT(ample.peak, kCap) << "the whole document takes more than the cap";
}

INSTANTIATE_TEST_SUITE_P(Formats, ReaderBudgetTest,
                         testing::Values(BudgetFormat{".qbd", ""}, BudgetFormat{".qbz", ""},
                                         BudgetFormat{".qbe", "pass"}, BudgetFormat{".qbdb", ""},
                                         BudgetFormat{".qbde", "pass"}),
                         [](const testing::TestParamInfo<BudgetFormat>& info) {
                             return std::string(info.param.extension + 1);
                         });

}  // namespace
