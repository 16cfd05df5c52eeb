/*
 * Checks how the format registry maps codes to factory functions, which defaults a file format
 * inherits from its base class, how the size estimate is put together and what the default GUI
 * controller answers when nobody can be asked. The small formats and factories at the top are
 * passed to the registry or used directly. The registry is one object for the whole process, so
 * factories registered by a test stay there for whatever runs later in the same process.
 */
#include "document/format_registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "document/document_walk.h"
#include "document/gui_controller_base.h"
#include "document/note_document.h"
#include "document/pix_memory_manager.h"
#include "document_test_support.h"
#include "tree_test_support.h"

namespace {

// A file format that only reports its code.
template <int Code>
class CodeFormat : public FormatIO_Base {
  public:
    int Load(const std::string&, NoteDocument* doc, int) override {
        document = doc;
        return kLoadOk;
    }
    int Save(const std::string&, const DocumentWalk&) override { return kSaveOk; }
    int GetFormat() const override { return Code; }
};

// Each code gives a separate plain function, so it can be registered as a factory without a lambda
// or any state.
template <int Code>
std::unique_ptr<FormatIO_Base> make_format() {
    return std::make_unique<CodeFormat<Code>>();
}

std::unique_ptr<FormatIO_Base> make_nothing() {
    return nullptr;
}

}  // namespace

TEST(FormatRegistry, RegisterReplacesAndCreateBuilds) {
    FormatRegistry& registry = FormatRegistry::Instance();
    registry.Register(2, make_format<2>);
    // Code 7 gets the factory of format 2 on purpose: the answer 2 below shows that the lookup
    // goes by the registered code and does not compare it with the code the object reports.
    registry.Register(7, make_format<2>);
    auto a = registry.Create(7);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->GetFormat(), 2);
    registry.Register(7, make_format<70>);
    EXPECT_EQ(registry.Create(7)->GetFormat(), 70);
    // These two hold only while nothing else in the process registers 1 or 8.
    EXPECT_EQ(registry.Create(1), nullptr);
    EXPECT_EQ(registry.Create(8), nullptr);
    registry.Register(9, make_nothing);
    EXPECT_EQ(registry.Create(9), nullptr);
    // A null factory leaves the code unregistered, whereas a factory that returns null counts as a
    // factory and its null is passed on to the caller.
    registry.Register(9, nullptr);
    EXPECT_FALSE(registry.IsRegistered(9));
}

TEST(FormatRegistry, FirstUseFromTwoThreadsGivesOneRegistry) {
    // Sized before the threads start, so each one writes its own element and needs no lock.
    std::vector<FormatRegistry*> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        // The index is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&seen, i] { seen[i] = &FormatRegistry::Instance(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (FormatRegistry* r : seen) {
        EXPECT_EQ(r, seen[0]);
    }
}

TEST(FormatIO, BaseDefaults) {
    CodeFormat<2> format;
    EXPECT_TRUE(format.shared_access);
    EXPECT_TRUE(format.report_progress);
    EXPECT_FALSE(format.IsReadOnly());
    EXPECT_FALSE(format.IsDynamic());
    EXPECT_FALSE(format.IsEncrypted());
    EXPECT_FALSE(format.NeedsHashUpdate());
    EXPECT_FALSE(format.UpdateHashes(true));
    EXPECT_FALSE(format.ConvertToPlain("a", "b", "c"));
    EXPECT_EQ(format.GetFileSize(), -1);
    EXPECT_EQ(format.GetEstimatedSize(), -1);

    NoteDocument doc;
    format.document = &doc;
    EXPECT_EQ(format.GetFileSize(), -1);  // no path
    EXPECT_EQ(format.GetEstimatedSize(), 2000);
    doc.path = std::string(QB_SOURCE_DIR) + "/CMakeLists.txt";
    EXPECT_GT(format.GetFileSize(), 0);
    doc.path += ".missing";
    EXPECT_EQ(format.GetFileSize(), -1);

    treetest::RecordingFormat dynamic;
    EXPECT_TRUE(dynamic.IsDynamic());
    EXPECT_FALSE(dynamic.IsReadOnly());
    dynamic.read_only = true;
    EXPECT_TRUE(dynamic.IsReadOnly());
    std::vector<std::string> ids{"kept"};
    // The qualified call bypasses virtual dispatch and reaches the base implementation, which must
    // leave the caller's list alone.
    EXPECT_FALSE(dynamic.FormatIO_DynamicBase::GetReverseLinks("x", ids));
    EXPECT_EQ(ids, std::vector<std::string>{"kept"});
}

TEST(FormatIO, EstimatedSizeAddsTheParts) {
    NoteDocument doc;
    treetest::build(doc, {{"A", "", 0}, {"B", "", 1}});
    NoteNode& a = doc.notes[0];
    a.rich_text.SetText("0123456789");
    a.rich_text.formatting.Add(doctest::tag(kFmtBoldBegin, 0));
    a.rich_text.formatting.Add(doctest::tag(kFmtBoldEnd, 2));
    LinkInfo link;
    link.url = "http://x";
    a.rich_text.links.Add(link, 0);
    AttachmentInfo att;
    att.title = "a.txt";
    att.size = 1001;
    doc.notes[1].attachments.push_back(att);
    CodeFormat<2> format;
    format.document = &doc;
    // Text A has 10 characters and its URL 8. The attachment has a title of 5 characters and
    // counts one and a half times its size in integer arithmetic: 1001 * 3 / 2 = 1501. The total
    // is 3584.
    EXPECT_EQ(format.GetEstimatedSize(), 2000 + (10 + 30 + 8) + (5 + 1501 + 30));

    // A picture counts its encoded size in its own type.
    PixInfo pic;
    pic.offset = 10;
    pic.title = "p";
    pic.png = true;
    const std::string png = doctest::encoded_picture(8, 8, "png");
    pic.pixbuf = PixInfo::LoadFromBuffer(png.data(), png.size(), -1, -1);
    ASSERT_NE(pic.pixbuf, nullptr);
    int png_size = 0;
    int jpeg_size = 0;
    FormatIO_Base::MeasurePicture(pic.pixbuf, png_size, jpeg_size);
    EXPECT_GT(png_size, 0);
    EXPECT_GT(jpeg_size, 0);
    doc.notes[1].rich_text.pictures.Push(pic);  // the list owns the pixbuf from here
    // The title "p" adds 1. Only the PNG size enters because the picture is marked as PNG.
    EXPECT_EQ(format.GetEstimatedSize(),
              2000 + (10 + 30 + 8) + (5 + 1501 + 30) + (1 + png_size * 3 / 2 + 30));
    FormatIO_Base::MeasurePicture(nullptr, png_size, jpeg_size);
    EXPECT_EQ(png_size, -1);
    EXPECT_EQ(jpeg_size, -1);
}

TEST(GuiControllerBase, AnswersWithoutAUser) {
    GuiControllerBase& c = *GuiControllerBase::Default();
    EXPECT_EQ(c.GetDefaultNoteTitle(), "New note");
    EXPECT_EQ(c.GetTocTitle(), "Table of contents");
    EXPECT_EQ(c.GetDefaultAttachmentName(), "Attachment");
    EXPECT_TRUE(c.QueryDefaultYes());
    EXPECT_FALSE(c.AskOnNewerFormat());
    EXPECT_TRUE(c.ConfirmOverwrite("/x"));
    EXPECT_EQ(c.AskConvertClone("t"), -1);
    // An empty optional means that no answer was given, which differs from a password of length
    // zero.
    EXPECT_FALSE(c.AskPassword("/x", true).has_value());
    EXPECT_FALSE(c.GetAttachmentDir().has_value());
    c.OnBackupFailed();
    c.FireEvent(kGuiEventNoteWritten);
    EXPECT_EQ(gui_event_texts().note_text, nullptr);
}
