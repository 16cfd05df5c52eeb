/*
 * Drives DocumentsList and checks which document sits at which index, which one is current and who
 * deletes them. Documents are followed by runtime ID, since inserting, removing and moving shift
 * the indexes while the ID stays with its document. The helper that fills a list makes each added
 * document current, so the tests that use it start with the last one current.
 */
#include "document/documents_list.h"

#include <gtest/gtest.h>

#include <string>

#include "tree_test_support.h"

namespace {

// Adds `n` documents and returns their runtime IDs in list order.
std::vector<int> fill(DocumentsList& list, int n) {
    std::vector<int> ids;
    for (int i = 0; i < n; ++i) {
        ids.push_back(list.GetDocument(list.AddDocument(true, -1))->GetRuntimeID());
    }
    return ids;
}

// Asks HasCurrent first, so GetCurrent is not called on a list without a current document; -1
// stands for none.
int current_id(const DocumentsList& list) {
    return list.HasCurrent() ? list.GetCurrent()->GetRuntimeID() : -1;
}

}  // namespace

TEST(DocumentsList, AddDocumentAppendsOrInserts) {
    DocumentsList list;
    EXPECT_EQ(list.GetCurrentIndex(), -1);
    const auto ids = fill(list, 3);
    EXPECT_EQ(list.GetCurrentIndex(), 2);
    EXPECT_EQ(list.AddDocument(false, 7), 3);  // past the end: appended
    EXPECT_EQ(list.GetCurrentIndex(), 2);
    // Inserting at 1 pushes the former second document to index 2, where its runtime ID is looked
    // up below.
    EXPECT_EQ(list.AddDocument(true, 1), 1);
    EXPECT_EQ(list.GetCurrentIndex(), 1);
    EXPECT_EQ(list.GetDocument(2)->GetRuntimeID(), ids[1]);
    EXPECT_EQ(list.GetCount(), 5);
    EXPECT_EQ(list.GetDocument(5), nullptr);
    EXPECT_EQ(list.GetDocument(-1), nullptr);
}

TEST(DocumentsList, RemoveKeepsTheCurrentIndexSensible) {
    struct Case {
        int current;
        int removed;
        int expected_index;  // -1: none
        int expected_doc;    // position in the original list, -1: none
    } cases[] = {
        {2, 2, 1, 1},  // current last: the previous one becomes current
        {1, 1, 1, 2},  // current in the middle: the next one
        {2, 0, 1, 2},  // before the current one: it stays current
        {0, 2, 0, 0},  // after the current one: nothing changes
        {1, 5, 1, 1},  // outside the list: nothing
        {1, -1, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.current) + " remove " + std::to_string(c.removed));
        DocumentsList list;
        const auto ids = fill(list, 3);
        // The setup relies on the middle rule of the table: the new document pushes the original
        // one to current + 1, and removing it makes that original current again at the same index.
        list.AddDocument(true, c.current);  // makes `current` current...
        list.RemoveDocument(c.current);     // ...and goes again
        EXPECT_EQ(list.GetCurrentIndex(), c.current);
        list.RemoveDocument(c.removed);
        EXPECT_EQ(list.GetCurrentIndex(), c.expected_index);
        // Index and document are checked apart because they can part ways: in {2, 0, 1, 2} the
        // index falls from 2 to 1 while the same document stays current.
        EXPECT_EQ(current_id(list), c.expected_doc < 0 ? -1 : ids[c.expected_doc]);
    }
    DocumentsList one;
    fill(one, 1);
    one.RemoveCurrent();
    EXPECT_EQ(one.GetCurrentIndex(), -1);
    one.RemoveCurrent();
    EXPECT_EQ(one.GetCount(), 0);
}

TEST(DocumentsList, FindsByPathNameIdAndRuntimeId) {
    DocumentsList list;
    fill(list, 3);
    list.GetDocument(0)->path = "/data/sync/Notes.qbd";
    list.GetDocument(1)->path = "/data/other/notes.qbd";
    list.GetDocument(2)->doc_id = "shared";
    list.GetDocument(1)->doc_id = "shared";
    EXPECT_EQ(list.FindByPath("/data/other/notes.qbd"), 1);
    // File names on this platform are case-sensitive: another case is
    // another file.
    EXPECT_EQ(list.FindByPath("/data/sync/notes.qbd"), -1);
    // Document 2 was given no path, yet an empty search text must not find it.
    EXPECT_EQ(list.FindByPath(""), -1);
    EXPECT_EQ(list.FindByFileName("notes.qbd"), 1);
    EXPECT_EQ(list.FindByFileName("NOTES.qbd"), -1);
    EXPECT_EQ(list.FindByDocumentID("shared"), 1);  // documents without a path are passed over
    const int runtime = list.GetDocument(2)->GetRuntimeID();
    EXPECT_EQ(list.IndexOfRuntimeID(runtime), 2);
    EXPECT_EQ(&list.GetByRuntimeID(runtime), list.GetDocument(2));
    // The lookup returns a reference, so an unknown ID yields one shared empty document instead of
    // null. It is not in the list, so IndexOf gives -1 for it.
    NoteDocument& none = list.GetByRuntimeID(-42);
    EXPECT_EQ(&none, &list.GetByRuntimeID(-43));
    EXPECT_TRUE(none.IsEmpty());
    EXPECT_EQ(list.IndexOf(&none), -1);
    EXPECT_EQ(list.IndexOf(list.GetDocument(1)), 1);
    EXPECT_TRUE(list.IsCurrent(*list.GetDocument(2)));
    EXPECT_FALSE(list.IsCurrent(*list.GetDocument(0)));
}

TEST(DocumentsList, ModifiedDynamicMoveAndControllers) {
    // Declared before the list, so it is destroyed after the documents that point to it.
    GuiControllerBase mine;
    DocumentsList list;
    const auto ids = fill(list, 1);
    // The controller reaches documents added from here on; the one already in the list keeps the
    // default.
    list.SetController(&mine);
    fill(list, 3);
    EXPECT_EQ(list.GetDocument(0)->controller, GuiControllerBase::Default());
    EXPECT_EQ(list.GetDocument(1)->controller, &mine);

    list.GetDocument(1)->SetModified(true);
    list.GetDocument(3)->SetModified(true);
    EXPECT_EQ(list.CountModified(), 2);

    treetest::attach_recorder(*list.GetDocument(1));
    treetest::attach_recorder(*list.GetDocument(2));
    list.RemoveDynamic();
    EXPECT_EQ(list.GetCount(), 2);
    EXPECT_EQ(list.GetDocument(0)->GetRuntimeID(), ids[0]);

    const int a = list.GetDocument(0)->GetRuntimeID();
    const int current = list.GetCurrentIndex();
    // The target 10 is cut to the last position. The current index keeps its number although the
    // two documents swap places, so it does not follow the document that moved.
    list.MoveDocument(0, 10);
    EXPECT_EQ(list.GetDocument(1)->GetRuntimeID(), a);
    EXPECT_EQ(list.GetCurrentIndex(), current);
    list.MoveDocument(5, 0);
    EXPECT_EQ(list.GetDocument(1)->GetRuntimeID(), a);
    list.RemoveAll();
    EXPECT_EQ(list.GetCount(), 0);
    EXPECT_EQ(list.GetCurrentIndex(), -1);
}

TEST(DocumentsList, StrEqualNocase) {
    EXPECT_TRUE(str_equal_nocase("", ""));
    EXPECT_TRUE(str_equal_nocase(nullptr, ""));
    EXPECT_FALSE(str_equal_nocase("", "a"));
    EXPECT_TRUE(str_equal_nocase("AbC", "aBc"));
    EXPECT_FALSE(str_equal_nocase("abc", "abd"));
}

// The list owns its documents: destroying it closes them (and their format
// objects) instead of leaking them.
TEST(DocumentsList, DestroyingTheListDeletesItsDocuments) {
    // Reports its own destruction through a pointer, so the flag has to outlive the object.
    struct Flagged : treetest::RecordingFormat {
        explicit Flagged(bool* gone) : gone(gone) {}
        ~Flagged() override { *gone = true; }
        bool* gone;
    };
    bool gone = false;
    {
        DocumentsList list;
        list.AddDocument(true, -1);
        list.GetDocument(0)->SetFormatIO(std::make_unique<Flagged>(&gone));
    }
    EXPECT_TRUE(gone);
}
