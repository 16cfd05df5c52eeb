/*
 * Exercises tree navigation over a NoteDocument, whose notes are addressed by integer position and
 * named by ID. Each test builds a small tree, makes an iterator on it and compares the positions
 * it returns with those idx finds, with -1 standing for no note. The last test also writes the
 * document's two rank caches directly, since what they hold decides where a rank search starts.
 */
#include "document/document_iterator.h"

#include <gtest/gtest.h>

#include <string>

#include "document/note_document.h"
#include "document_test_support.h"
#include "tree_test_support.h"

using treetest::build;
using treetest::build_abc;
using treetest::id_at;
using treetest::idx;

namespace {

// Follows `step` from `start` and lists the IDs until -1.
template <typename Step>
std::string chain(const NoteDocument& doc, int start, Step step) {
    std::string out;
    // The cap of 20 steps ends the loop even if step runs in a circle, so a broken link order
    // fails the comparison instead of hanging.
    for (int i = start, n = 0; i >= 0 && n < 20; i = step(i), ++n) {
        treetest::add_word(out, id_at(doc, i));
    }
    return out;
}

}  // namespace

TEST(DocumentIterator, NavigatesDepthFirst) {
    NoteDocument doc;
    build_abc(doc);
    DocumentIterator it(doc);
    EXPECT_EQ(chain(doc, idx(doc, "A"), [&](int i) { return it.GetNextNode(i); }), "A A1 A2 B");
    EXPECT_EQ(chain(doc, idx(doc, "B"), [&](int i) { return it.GetPrevNode(i); }), "B A2 A1 A");
    EXPECT_EQ(it.GetNextNode(-1), -1);
    EXPECT_EQ(it.GetLastDescendant(idx(doc, "A")), idx(doc, "A2"));
    EXPECT_EQ(it.GetLastDescendant(idx(doc, "B")), idx(doc, "B"));
    // The tree has four notes, 0 to 3, so 4 is just past the end.
    EXPECT_EQ(it.GetLastDescendant(4), -1);
    EXPECT_EQ(it.GetFirstNode(), idx(doc, "A"));
    EXPECT_EQ(it.GetLastNode(), idx(doc, "B"));
}

TEST(DocumentIterator, SiblingsDepthAndAncestry) {
    doctest::LogCapture log;
    NoteDocument doc;
    build(doc, {{"A", "", 0}, {"A1", "A", 0}, {"A2", "A", 1}, {"B", "", 1}, {"O", "gone", 0}});
    DocumentIterator it(doc);
    EXPECT_EQ(it.GetPrevSibling(idx(doc, "A1")), -1);
    // This check must come before the next lookup, which writes that very message by asking for
    // A's child 2.
    EXPECT_FALSE(log.Contains("failed to find child idx"));
    EXPECT_EQ(it.GetNextSibling(idx(doc, "A2")), -1);
    EXPECT_TRUE(log.Contains("GetChildIdx: failed to find child idx (A, 2)"));
    EXPECT_EQ(it.GetNextSibling(idx(doc, "A1")), idx(doc, "A2"));
    EXPECT_EQ(it.GetPrevSibling(idx(doc, "B")), idx(doc, "A"));

    EXPECT_EQ(it.GetNodeDepth(idx(doc, "A")), 0);
    EXPECT_EQ(it.GetNodeDepth(idx(doc, "A1")), 1);
    EXPECT_EQ(it.GetNodeDepth(idx(doc, "O")), 1);  // its parent names no note
    EXPECT_EQ(it.GetNodeDepth(-1), -1);

    EXPECT_TRUE(it.IsAncestor(idx(doc, "A"), idx(doc, "A2")));
    EXPECT_FALSE(it.IsAncestor(idx(doc, "A"), idx(doc, "B")));
    EXPECT_FALSE(it.IsAncestor(idx(doc, "A"), idx(doc, "A")));
    EXPECT_FALSE(it.IsAncestor(-1, idx(doc, "A")));
    EXPECT_TRUE(it.IsSibling(idx(doc, "A"), idx(doc, "B")));
    EXPECT_FALSE(it.IsSibling(idx(doc, "A"), idx(doc, "A1")));
}

TEST(DocumentIterator, CountsAndChildIds) {
    NoteDocument doc;
    build(doc, {{"A", "", 0}, {"A1", "A", 0}, {"A2", "A", 1}, {"A1a", "A1", 0}, {"B", "", 1}});
    DocumentIterator it(doc);
    EXPECT_EQ(it.CountChildren("A", false), 2);
    EXPECT_EQ(it.CountChildren("A", true), 3);
    // An empty ID stands for the top level, whose direct children are A and B.
    EXPECT_EQ(it.CountChildren("", false), 2);
    EXPECT_EQ(it.CountDescendants("A"), 3);
    EXPECT_EQ(it.CountDescendants("B"), 0);
    EXPECT_EQ(it.GetChildID("A", 1), "A2");
    EXPECT_EQ(it.GetChildID("A", 2), "");
    EXPECT_TRUE(it.HasChildren("A1"));
    EXPECT_FALSE(it.HasChildren("B"));

    doctest::LogCapture log;
    EXPECT_NE(it.GetNodeByID("A2"), nullptr);
    EXPECT_EQ(it.GetNodeByID("nope"), nullptr);
    EXPECT_TRUE(log.Contains("GetNodeByID: no note found with ID (nope)"));
}

TEST(DocumentIterator, RecursiveIndexCacheAndSearch) {
    NoteDocument doc;
    build_abc(doc);
    DocumentIterator it(doc);
    // Depth-first order, so each note's place in this array is its rank.
    const int expected[] = {idx(doc, "A"), idx(doc, "A1"), idx(doc, "A2"), idx(doc, "B")};
    for (int r = 0; r < 4; ++r) {
        EXPECT_EQ(it.GetRecursiveIdx(expected[r]), r);
    }

    // Only rank 3 cached: the search starts at the first note and caches on
    // its way.
    doc.recursive_to_note = {{3, expected[3]}};
    // The two maps mirror each other, rank to note and note to rank, so they are replaced
    // together.
    doc.note_to_recursive = {{expected[3], 3}};
    EXPECT_EQ(it.GetIdxFromRecursiveIdx(2), expected[2]);
    EXPECT_EQ(doc.recursive_to_note.count(1), 1u);
    EXPECT_EQ(doc.recursive_to_note.count(2), 1u);

    // Rank 1 cached: the search starts there.
    doc.recursive_to_note = {{1, expected[1]}};
    doc.note_to_recursive = {{expected[1], 1}};
    EXPECT_EQ(it.FindByRecursiveIdx(3), expected[3]);
    // Rank 0 lies before the cached start, so its absence shows that the search did not begin at
    // the first note.
    EXPECT_EQ(doc.recursive_to_note.count(0), 0u);

    // Walking back stops at a cached note.
    doc.recursive_to_note = {{1, expected[1]}};
    doc.note_to_recursive = {{expected[1], 1}};
    // Going back from B passes A2 and meets A1 with cached rank 1; two steps on top of that give
    // 3.
    EXPECT_EQ(it.CountRecursiveIdx(expected[3]), 3);

    doctest::LogCapture log;
    // The four notes end at rank 3, which the message reports as the last one found.
    EXPECT_EQ(it.GetIdxFromRecursiveIdx(7), -1);
    EXPECT_TRUE(log.Contains("Failed to find note with recidx=7, last found note recidx=3"));
}
