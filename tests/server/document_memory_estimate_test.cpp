// The memory estimate of an open document against the heap its load really
// takes, for documents each made costly in one way: the bound on open
// documents counts the estimate, so it must not fall short of the heap, nor
// be far above it. And what a load reserves as it goes (load_budget.h)
// against the heap it has taken whenever it asks for more, and at its most
// against the document's measured size.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <tuple>

#include "document/db/format_io_sqlite.h"
#include "document/document_walk.h"
#include "document/format_registry.h"
#include "document/load_budget.h"
#include "document/note_document.h"
#include "document/standard_formats.h"
#include "foundation/file64.h"
#include "server/open_documents.h"
#include "tests/support/test_support.h"

namespace {

// The bytes the process's heap holds now: as a sanitizer's allocator counts
// them when the program runs with one (what was asked for; the C library's
// statistics then see nothing), else as the C library's allocator does (its
// blocks, headers included, and its mapped blocks).
int64_t heap_in_use() {
    using Count = size_t (*)();
    static const auto kSanitizerCount =
        reinterpret_cast<Count>(dlsym(RTLD_DEFAULT, "__sanitizer_get_current_allocated_bytes"));
    if (kSanitizerCount != nullptr) {
        return static_cast<int64_t>(kSanitizerCount());
    }
    const struct mallinfo2 info = mallinfo2();
    return static_cast<int64_t>(info.uordblks + info.hblkhd);
}

// A formatting tag of |kind| at |offset|.
FmtInfo formatting_tag(int kind, int offset) {
    FmtInfo tag;
    tag.kind = kind;
    tag.offset = offset;
    return tag;
}

int add_shape_note(NoteDocument& doc, const std::string& parent, const std::string& title) {
    const int index = doc.InsertNote(parent, -1);
    doc.notes[index].SetTitle(title.c_str());
    doc.notes[index].date_created = doc.notes[index].date_modified = 1600000000;
    return index;
}

// |count| top-level notes, each made by |fill|(note, i).
void add_shape_notes(NoteDocument& doc, int count,
                     const std::function<void(NoteNode&, int)>& fill) {
    doc.SetBatchMode(true);
    for (int i = 0; i < count; ++i) {
        fill(doc.notes[add_shape_note(doc, "", "Note " + std::to_string(i))], i);
    }
    doc.SetBatchMode(false);
}

// A PNG file of |side| x |side| pixels of noise, which does not compress.
std::string noise_picture(int side, unsigned seed) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, false, 8, side, side);
    std::mt19937 random(seed);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side * 3; ++x) {
            pixels[y * stride + x] = static_cast<guchar>(random());
        }
    }
    gchar* buffer = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    std::string bytes(buffer, size);
    g_free(buffer);
    return bytes;
}

std::string noise_bytes(size_t size) {
    std::mt19937 random(7);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(random());
    }
    return bytes;
}

struct CostlyShape {
    const char* name;
    std::function<void(NoteDocument&)> build;
};

std::ostream& operator<<(std::ostream& out, const CostlyShape& shape) {
    return out << shape.name;
}

const CostlyShape kCostlyShapes[] = {
    {"EmptyAnchors",
     [](NoteDocument& doc) {
         add_shape_notes(doc, 1, [](NoteNode& note, int) {
             note.SetText("x", "", "", true);
             for (int i = 0; i < 200000; ++i) {
                 note.rich_text.anchors.Push(AnchorInfo{"anchor" + std::to_string(i), 1});
             }
         });
     }},
    {"AnchorsOfOneName",
     [](NoteDocument& doc) {
         add_shape_notes(doc, 1, [](NoteNode& note, int) {
             note.SetText("x", "", "", true);
             for (int i = 0; i < 200000; ++i) {
                 note.rich_text.anchors.Push(AnchorInfo{"a", i % 2});
             }
         });
     }},
    {"FormattingRuns",
     [](NoteDocument& doc) {
         add_shape_notes(doc, 1, [](NoteNode& note, int) {
             note.SetText(std::string(120000, 'b').c_str(), "", "", true);
             FmtInfoList& tags = note.rich_text.formatting;
             for (int i = 0; i < 100000; i += 2) {
                 tags.Add(formatting_tag(kFmtBoldBegin, i));
                 tags.Add(formatting_tag(kFmtBoldEnd, i + 1));
             }
             for (int i = 100000; i < 120000; i += 2) {
                 FmtInfo begin = formatting_tag(kFmtFontBegin, i);
                 begin.font = "Liberation Serif Bold Italic " + std::to_string(10 + i % 20);
                 tags.Add(begin);
                 tags.Add(formatting_tag(kFmtFontEnd, i + 1));
             }
         });
     }},
    {"Links",
     [](NoteDocument& doc) {
         add_shape_notes(doc, 1, [](NoteNode& note, int) {
             std::string text;
             for (int i = 0; i < 30000; ++i) {
                 text += "link" + std::to_string(i % 10) + " ";
             }
             note.SetText(text.c_str(), "", "", true);
             for (int i = 0; i < 30000; ++i) {
                 LinkInfo link;
                 link.text = "link" + std::to_string(i % 10);
                 link.url = "https://example.org/a/longer/path/to/page" + std::to_string(i);
                 link.offset = i * 6;
                 link.UpdateLength(true);
                 note.rich_text.links.Add(link, 0);
             }
         });
     }},
    {"Tags",
     [](NoteDocument& doc) {
         add_shape_notes(doc, 10000, [](NoteNode& note, int i) {
             note.SetTags(("tag" + std::to_string(i % 100) + ";a tag of its own, number " +
                           std::to_string(i))
                              .c_str());
         });
     }},
    {"Tasks",
     [](NoteDocument& doc) {
         add_shape_notes(doc, 10000, [](NoteNode& note, int i) {
             note.task.enabled = true;
             note.task.date_due = Timestamp(1700000000 + i, false);
             note.task.priority = i % 5;
             note.task.alarm_sound = "/usr/share/sounds/alarms/bell number " + std::to_string(i);
             note.task.script_path = "/home/someone/scripts/remind-" + std::to_string(i) + ".sh";
         });
     }},
    {"ManyAttachments",
     [](NoteDocument& doc) {
         const std::string data = noise_bytes(2000);
         add_shape_notes(doc, 200, [&data](NoteNode& note, int i) {
             for (int k = 0; k < 10; ++k) {
                 AttachmentInfo attachment;
                 attachment.title = "attachment " + std::to_string(i) + "-" + std::to_string(k);
                 attachment.data = data;
                 attachment.size = static_cast<int>(data.size());
                 attachment.code = "code-" + std::to_string(i * 10 + k);
                 note.attachments.push_back(attachment);
             }
             note.has_attachments = true;
         });
     }},
    {"LargeAttachment",
     [](NoteDocument& doc) {
         add_shape_notes(doc, 1, [](NoteNode& note, int) {
             AttachmentInfo attachment;
             attachment.title = "large.bin";
             attachment.data = noise_bytes(6 << 20);
             attachment.size = static_cast<int>(attachment.data.size());
             note.attachments.push_back(attachment);
             note.has_attachments = true;
         });
     }},
    {"Pictures",
     [](NoteDocument& doc) {
         doc.SetBatchMode(true);
         for (int i = 0; i < 40; ++i) {
             const int index = add_shape_note(doc, "", "Picture " + std::to_string(i));
             doc.notes[index].SetText("ab", "", "", true);
             doc.AddNotePicture(doc.notes[index], 1, "noise.png",
                                noise_picture(i == 0 ? 1000 : 100, static_cast<unsigned>(i)), true);
         }
         doc.SetBatchMode(false);
     }},
    {"LongTitles",
     [](NoteDocument& doc) {
         doc.SetBatchMode(true);
         for (int i = 0; i < 1000; ++i) {
             add_shape_note(doc, "", std::string(8000, 't') + std::to_string(i));
         }
         doc.SetBatchMode(false);
     }},
    {"ManyNotes", [](NoteDocument& doc) { add_shape_notes(doc, 30000, [](NoteNode&, int) {}); }},
    {"DeepTree",
     [](NoteDocument& doc) {
         doc.SetBatchMode(true);
         std::string parent;
         for (int i = 0; i < 5000; ++i) {
             parent = doc.notes[add_shape_note(doc, parent, "Level " + std::to_string(i))].id;
         }
         doc.SetBatchMode(false);
     }},
    {"CustomProperties",
     [](NoteDocument& doc) {
         add_shape_notes(doc, 2000, [](NoteNode& note, int i) {
             for (int k = 0; k < 10; ++k) {
                 note.custom_properties.emplace_back(
                     "property name " + std::to_string(k),
                     "the value of the property " + std::to_string(i * 10 + k));
             }
         });
     }},
    {"Clones",
     [](NoteDocument& doc) {
         add_shape_notes(doc, 10000, [&doc](NoteNode& note, int i) {
             if (i > 0) {
                 note.clone_source_id = doc.notes[0].id;
             }
         });
         doc.CheckClones();
     }},
};

class DocumentMemoryEstimateTest : public testing::TestWithParam<CostlyShape> {};

// The estimate is at least the heap the load took (what the bound counts
// is there), and at most twice it.
TEST_P(DocumentMemoryEstimateTest, IsBetweenTheHeapALoadTakesAndTwiceIt) {
    register_document_formats();
    qbtest::TempDir dir;
    const std::string path = dir.File("shape.qbd");
    {
        NoteDocument doc;
        GetParam().build(doc);
        DocumentWalk walk;
        walk.Init(&doc, nullptr, kWalkAll, -1, false);
        ASSERT_EQ(doc.Save(path, walk, false, 0, "", "", 0, 0, true), kSaveOk);
    }
    // A first load fills what the process keeps for every load (the
    // registry's and the parser's tables, the log's buffers).
    ASSERT_EQ(NoteDocument().Load(path, "", 0, false, false, -1), kLoadOk);

    const int64_t before = heap_in_use();
    auto doc = std::make_unique<NoteDocument>();
    ASSERT_EQ(doc->Load(path, "", 0, false, false, -1), kLoadOk);
    const int64_t taken = heap_in_use() - before;
    const int64_t estimate = estimate_document_memory(*doc);
    ASSERT_GT(taken, 1 << 20) << "a shape costly enough to tell";
    EXPECT_GE(estimate, taken) << "loaded " << doc->GetNoteCount() << " notes";
    EXPECT_LE(estimate, 2 * taken);
    RecordProperty("heap", std::to_string(taken));
    RecordProperty("estimate", std::to_string(estimate));
    std::printf("%s: heap %lld, estimate %lld (%.2fx)\n", GetParam().name,
                static_cast<long long>(taken), static_cast<long long>(estimate),
                static_cast<double>(estimate) / static_cast<double>(taken));
}

INSTANTIATE_TEST_SUITE_P(Shapes, DocumentMemoryEstimateTest, testing::ValuesIn(kCostlyShapes),
                         [](const testing::TestParamInfo<CostlyShape>& info) {
                             return std::string(info.param.name);
                         });

// A budget that grants every request as the server's does (what the reader
// counts, with an eighth more for the free blocks among it) and, whenever
// asked, compares the heap the load has taken so far with what it will have
// been granted.
class CheckingBudget : public LoadBudget {
  public:
    // |before|: the heap before the load; |reserved|: what the server
    // reserves before the load reads (the document and format objects),
    // which the reader does not count.
    CheckingBudget(int64_t before, int64_t reserved) : before_(before), reserved_(reserved) {}

    bool Grow(int64_t bytes) override {
        // What the load took before it asked: beyond its reservation by
        // what one piece of input makes at most.
        const int64_t taken = Taken();
        worst_unreserved_ = std::max(worst_unreserved_, taken - Reserved());
        counted_ += bytes;
        peak_ = std::max(peak_, Reserved());
        worst_shortfall_ = std::max(worst_shortfall_, taken - Reserved());
        ++asks_;
        return true;
    }
    void Release(int64_t bytes) override { counted_ -= bytes; }
    bool StopWanted() const override { return false; }

    int64_t Taken() const { return heap_in_use() - before_; }
    // What the server's table would hold for the load now, and at most.
    int64_t Reserved() const { return reserved_ + counted_ + counted_ / 8; }
    int64_t peak() const { return peak_; }
    int asks() const { return asks_; }
    // The most the heap taken was above what the load had asked for, with
    // the bytes it was asking for, and before them.
    int64_t worst_shortfall() const { return worst_shortfall_; }
    int64_t worst_unreserved() const { return worst_unreserved_; }

  private:
    int64_t before_;
    int64_t reserved_;
    int64_t counted_ = 0;
    int64_t peak_ = 0;
    int64_t worst_shortfall_ = INT64_MIN;
    int64_t worst_unreserved_ = INT64_MIN;
    int asks_ = 0;
};

// What a reader makes from one piece of input between two of its
// checkpoints (16 KiB) before it reserves it: a piece of short formatted
// runs makes some 25 times its bytes.
constexpr int64_t kUnreservedPiece = 512 * 1024;

class LoadReservationTest : public testing::TestWithParam<std::tuple<CostlyShape, const char*>> {};

// While it lives, ".qbdb" loads have no deadline: the deadline is wall time,
// and a loaded machine must not cut the loads this test measures (the
// deadline has tests of its own).
class DatabaseLoadsWithoutDeadline {
  public:
    DatabaseLoadsWithoutDeadline() {
        FormatRegistry::Instance().Register(kFormatSqlite, [] {
            std::unique_ptr<FormatIO_Base> format = FormatIO_Sqlite::Create();
            static_cast<FormatIO_Sqlite&>(*format).WorkBound().SetFixedDeadlineMs(
                std::numeric_limits<int64_t>::max());
            return format;
        });
    }
    ~DatabaseLoadsWithoutDeadline() { register_document_formats(); }
    DatabaseLoadsWithoutDeadline(const DatabaseLoadsWithoutDeadline&) = delete;
    DatabaseLoadsWithoutDeadline& operator=(const DatabaseLoadsWithoutDeadline&) = delete;
};

// Whenever a load asks for more, the heap it has taken is within what it
// has reserved; at its end its reservation holds what the document takes,
// and at its most it is not far above the document's measured size.
TEST_P(LoadReservationTest, ALoadReservesWhatItTakesAsItGoes) {
    const auto& [shape, extension] = GetParam();
    register_document_formats();
    const DatabaseLoadsWithoutDeadline no_deadline;
    qbtest::TempDir dir;
    const std::string path = dir.File(std::string("shape") + extension);
    {
        NoteDocument doc;
        shape.build(doc);
        DocumentWalk walk;
        walk.Init(&doc, nullptr, kWalkAll, -1, false);
        ASSERT_EQ(doc.Save(path, walk, false, 0, "", "", 0, 0, true), kSaveOk);
    }
    ASSERT_EQ(NoteDocument().Load(path, "", 0, false, false, -1), kLoadOk);

    // As open_documents.cpp reserves before a load: the objects.
    constexpr int64_t kReserved = 64 * 1024;
    CheckingBudget budget(heap_in_use(), kReserved);
    auto doc = std::make_unique<NoteDocument>();
    doc->load_budget = &budget;
    ASSERT_EQ(doc->Load(path, "", 0, false, false, -1), kLoadOk);
    const int64_t taken = budget.Taken();
    EXPECT_GT(budget.asks(), 0);
    EXPECT_LE(budget.worst_shortfall(), 0) << "the heap passed what the load had reserved";
    EXPECT_LE(budget.worst_unreserved(), kUnreservedPiece)
        << "the load took more than a piece of input makes before it asked";
    EXPECT_GE(budget.Reserved(), taken) << "loaded " << doc->GetNoteCount() << " notes";
    // Beside what it made, the reader holds its working memory for a while
    // and, for a large piece of input (a picture's or an attachment's data),
    // the copies handling it makes.
    const int64_t measured = estimate_document_memory(*doc);
    EXPECT_LE(budget.peak(),
              2 * std::max<int64_t>(measured, 1 << 20) + 4 * File64::GetFileSize(path));
    std::printf("%s%s: heap %lld, measured %lld, reserved at most %lld (%.2fx) in %d asks\n",
                shape.name, extension, static_cast<long long>(taken),
                static_cast<long long>(measured), static_cast<long long>(budget.peak()),
                static_cast<double>(budget.peak()) / static_cast<double>(measured), budget.asks());
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, LoadReservationTest,
    testing::Combine(testing::ValuesIn(kCostlyShapes), testing::Values(".qbd", ".qbdb")),
    [](const testing::TestParamInfo<std::tuple<CostlyShape, const char*>>& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::string(std::get<1>(info.param)) == ".qbd" ? "Html" : "Database");
    });

}  // namespace
