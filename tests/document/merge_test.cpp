// Merging documents and branch copies.

#include <gtest/gtest.h>

#include <string>

#include "document/note_document.h"
#include "document/pix_memory_manager.h"
#include "tree_test_support.h"

using treetest::build;
using treetest::expect_consistent;
using treetest::idx;
using treetest::shape;

namespace {

// Shows the tree with every ID that is not one of `known` as "*".
std::string masked_shape(const NoteDocument& doc, const std::set<std::string>& known,
                         const std::string& parent = "") {
    // Walks depth first: siblings are joined by a space and a note's children follow it in braces.
    // An ID outside `known` cannot be predicted, so its title stands in with a star, as in "A*"
    // for a copy of A.
    std::string out;
    for (int p = 0; p < doc.ChildCount(parent); ++p) {
        const std::string* child = doc.FindChildKey(parent, p);
        if (!out.empty()) {
            out += ' ';
        }
        // A position below the child count without a child shows as "?", so a gap in the numbering
        // fails the comparison instead of dereferencing null.
        if (!child) {
            out += '?';
            continue;
        }
        out += known.count(*child) ? *child : doc.notes[doc.GetIdxFromID(*child)].title + "*";
        const std::string sub = masked_shape(doc, known, *child);
        if (!sub.empty()) {
            out += "{" + sub + "}";
        }
    }
    return out;
}

}  // namespace

TEST(Merge, PlacesTopLevelNotesFromThePositionOn) {
    NoteDocument target;
    build(target, {{"P", "", 0}, {"P1", "P", 0}, {"P2", "P", 1}});
    NoteDocument source;
    build(source, {{"A", "", 0}, {"B", "", 1}, {"B1", "B", 0}});
    // B1 comes back with the merge, so its ID has to leave the deleted set; "other" has no note in
    // the source and stays.
    target.deleted_note_ids = {"B1", "other"};

    ASSERT_TRUE(target.MergeDocument(source, "P", 1, false));
    // The source's top level starts at position 1: A takes 1, B takes 2, and P2 moves from 1 to 3.
    // B1 keeps its place under B.
    EXPECT_EQ(shape(target), "P{P1 A B{B1} P2}");
    EXPECT_EQ(target.deleted_note_ids, std::set<std::string>{"other"});
    EXPECT_FALSE(target.IsBatchMode());
    expect_consistent(target);

    // The same source again: the copies get new IDs and their children
    // follow their new parents.
    ASSERT_TRUE(target.MergeDocument(source, "P", -1, false));
    EXPECT_EQ(masked_shape(target, {"P", "P1", "P2", "A", "B", "B1"}),
              "P{P1 A B{B1} P2 A* B*{B1*}}");
    expect_consistent(target);
}

TEST(Merge, SkipExistingJoinsChildrenToTheExistingNote) {
    NoteDocument target;
    build(target, {{"T", "", 0}, {"T1", "T", 0}});
    target.notes[0].rich_text.SetText("kept");
    NoteDocument source;
    build(source, {{"T", "", 0}, {"N1", "T", 0}, {"T1", "T", 1}, {"N2", "T", 2}, {"N2a", "N2", 0}});
    source.notes[0].rich_text.SetText("ignored");

    ASSERT_TRUE(target.MergeDocument(source, "", -1, true));
    // T and T1 exist on both sides, so just N1, N2 and N2a are added. N1 lands before the existing
    // T1, which follows the order of the source.
    EXPECT_EQ(shape(target), "T{N1 T1 N2{N2a}}");
    EXPECT_EQ(target.notes[idx(target, "T")].rich_text.GetText(), "kept");
    expect_consistent(target);

    // Merging it again adds nothing.
    ASSERT_TRUE(target.MergeDocument(source, "", -1, true));
    EXPECT_EQ(target.GetNoteCount(), 5);
}

TEST(Merge, ClampsPositionsAndRefusesUnknownParents) {
    NoteDocument target;
    build(target, {{"P", "", 0}});
    NoteDocument source;
    build(source, {{"A", "", 0}, {"B", "", 1}});
    EXPECT_FALSE(target.MergeDocument(source, "missing", 0, false));
    EXPECT_EQ(target.GetNoteCount(), 1);
    // A document cannot be merged into itself; the call answers false.
    EXPECT_FALSE(target.MergeDocument(target, "", 0, false));
    // P has no children, so position 40 is cut down to 0 and the two notes land at 0 and 1.
    ASSERT_TRUE(target.MergeDocument(source, "P", 40, false));
    EXPECT_EQ(shape(target), "P{A B}");
    expect_consistent(target);
}

TEST(Merge, RegistersClonesAndCarriesIconPictures) {
    NoteDocument target;
    build(target, {{"S", "", 0}});
    NoteDocument source;
    build(source, {{"C", "", 0}, {"I", "", 1}});
    source.notes[0].clone_source_id = "S";
    source.notes[1].icon_type = kIconDocumentPicture;
    PixInfo icon;
    icon.offset = 5;
    icon.title = "icon";
    icon.pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 2, 2);
    source.icon_pictures.Push(icon);
    source.note_icons["I"] = 5;
    // Icon offsets are numbered per document. The source's 5 is renumbered to the target's next
    // free offset 3, the counter moves on to 4, and the picture, the note's map entry and its
    // icon_info text must all agree on 3.
    target.next_icon_offset = 3;

    ASSERT_TRUE(target.MergeDocument(source, "", -1, false));
    // C names S as its clone source, and S lives in the target, so the merge has to enter C in the
    // clone list of S.
    EXPECT_EQ(target.notes[idx(target, "S")].clone_ids.at("C"), 1);
    ASSERT_EQ(target.icon_pictures.GetCount(), 1);
    EXPECT_EQ(target.icon_pictures[0].offset, 3);
    EXPECT_EQ(target.note_icons.at("I"), 3);
    EXPECT_EQ(target.notes[idx(target, "I")].icon_info, "3");
    EXPECT_EQ(target.next_icon_offset, 4);
    EXPECT_EQ(source.icon_pictures[0].offset, 5);  // the source is left as it was
}

TEST(Merge, TellsADatabaseFormatOfEveryNote) {
    NoteDocument target;
    build(target, {{"P", "", 0}});
    auto* format = treetest::attach_recorder(target);
    NoteDocument source;
    build(source, {{"A", "", 0}, {"A1", "A", 0}});
    ASSERT_TRUE(target.MergeDocument(source, "P", 0, true));
    // No ID is shared, so skipping existing notes drops nothing: A and A1 each give one insert and
    // one update with the full mask 0xffff.
    EXPECT_EQ(format->Count("ins:"), 2);
    EXPECT_EQ(format->Count("upd:A:0xffff"), 1);
    EXPECT_EQ(format->Count("upd:A1:0xffff"), 1);
}

TEST(BranchCopy, CopyBranchWithAndWithoutTheTop) {
    NoteDocument doc;
    build(doc, {{"X", "", 0},
                {"A", "", 1},
                {"A1", "A", 0},
                {"A2", "A", 1},
                {"A3", "A", 2},
                {"A2a", "A2", 0}});
    NoteDocument copy;
    doc.CopyBranch(idx(doc, "A"), copy, false);
    EXPECT_EQ(shape(copy), "A{A1 A2{A2a} A3}");
    expect_consistent(copy);

    // The same copy is filled again. The first result does not remain beside the new one, and
    // without the top the children of A become top-level notes in their old order.
    doc.CopyBranch(idx(doc, "A"), copy, true);
    EXPECT_EQ(shape(copy), "A1 A2{A2a} A3");
    expect_consistent(copy);
}

TEST(BranchCopy, PasteBranchKeepingOrRenewingIds) {
    NoteDocument source;
    // A2 is older than its parent B in the vector: it was moved under B.
    build(source, {{"A2", "B", 0}, {"X", "", 0}, {"B", "", 1}, {"B1", "B", 1}});
    source.notes[0].title = "two";
    NoteDocument doc;
    // B is the third entry and its child A2 the first, so a paste that went through the vector in
    // order would meet the child before its parent.
    doc.PasteBranch(source, idx(source, "B"), true, false);
    EXPECT_EQ(shape(doc), "B{A2 B1}");
    expect_consistent(doc);

    doc.PasteBranch(source, idx(source, "B"), false, false);
    // With new IDs no note is known, so each shows its title; "two" proves that A2's title came
    // along. The single B also shows that the second paste replaced the first.
    EXPECT_EQ(masked_shape(doc, {}), "B*{two* B1*}");
    expect_consistent(doc);
}
