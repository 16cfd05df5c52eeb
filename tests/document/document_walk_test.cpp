/*
 * Checks DocumentWalk, which steps through a chosen set of a document's notes. Init binds it to a
 * document, a walk type, a start note and, for list walks, a vector of IDs; Next and Prev then
 * return note positions until -1. The helpers turn a whole walk into a string of IDs, so that
 * order and end are compared at once. Other tests look at counts, membership, depths, wrapping and
 * moving the current place.
 */
#include "document/document_walk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "document/note_document.h"
#include "document_test_support.h"
#include "tree_test_support.h"

using treetest::build;
using treetest::build_abc;
using treetest::id_at;
using treetest::idx;

namespace {

std::string run(DocumentWalk& walk, bool forward) {
    std::string out;
    // The cap of 30 exceeds the number of notes in these trees, so a walk that fails to end shows
    // up as a wrong string and not as a hang.
    for (int n = 0; n < 30; ++n) {
        const int i = forward ? walk.Next() : walk.Prev();
        if (i < 0) {
            break;
        }
        treetest::add_word(out, id_at(*walk.GetDocument(), i));
    }
    return out;
}

// An empty start becomes -1, meaning no start note. Each call makes a fresh walk, so a forward run
// leaves no position behind for the backward one.
std::string walk_ids(NoteDocument& doc, int type, const std::string& start, bool forward,
                     bool wrap = false, const std::vector<std::string>* ids = nullptr) {
    DocumentWalk walk;
    walk.Init(&doc, ids, type, start.empty() ? -1 : idx(doc, start), wrap);
    return run(walk, forward);
}

}  // namespace

TEST(DocumentWalk, EveryTypeForwardAndBackward) {
    doctest::LogCapture log;
    NoteDocument doc;
    build_abc(doc);
    doc.notes[idx(doc, "A2")].marked = true;
    doc.notes[idx(doc, "B")].marked = true;
    // The order differs from the tree's, which shows that a list walk follows the list.
    const std::vector<std::string> list{"B", "A", "nope", "A1"};
    // Without a start, an All walk begins at the first note in both directions, so backward it
    // yields A alone. Marked and List walks begin backward at their last entry instead.
    struct Case {
        int type;
        std::string start;
        std::string forward;
        std::string backward;
    } cases[] = {
        {kWalkAll, "", "A A1 A2 B", "A"},
        {kWalkAll, "A1", "A1 A2 B", "A1 A"},
        {kWalkBranch, "A", "A A1 A2", "A2 A1 A"},
        {kWalkBranch, "B", "B", "B"},
        {kWalkNode, "A1", "A1", "A1"},
        {kWalkChildren, "A", "A1 A2", "A2 A1"},
        {kWalkChildren, "B", "", ""},
        {kWalkDescendants, "A", "A1 A2", "A2 A1"},
        {kWalkDescendants, "B", "", ""},
        {kWalkMarked, "", "A2 B", "B A2"},
        {kWalkList, "", "B A", "A1"},  // "nope" names no note: the walk ends there
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(DocumentWalk::GetTypeName(c.type)) + " from " + c.start);
        EXPECT_EQ(walk_ids(doc, c.type, c.start, true, false, &list), c.forward);
        EXPECT_EQ(walk_ids(doc, c.type, c.start, false, false, &list), c.backward);
    }
    // The message comes from the walks over A's children, which look for a child after A2 and find
    // none at place 2.
    EXPECT_TRUE(log.Contains("GetChildIdx: failed to find child idx (A, 2)"));
}

TEST(DocumentWalk, CountsAndMembership) {
    NoteDocument doc;
    build_abc(doc);
    // The count and the membership test are separate answers: with no note marked, a Marked walk
    // counts 0, yet Contains accepts all four notes, as it does not look at the mark.
    struct Case {
        int type;
        std::string start;
        int count;
        std::string members;  // of A, A1, A2, B
    } cases[] = {
        {kWalkAll, "", 4, "A A1 A2 B"},      {kWalkBranch, "A", 3, "A A1 A2"},
        {kWalkNode, "A1", 1, "A1"},          {kWalkChildren, "A", 2, "A1 A2"},
        {kWalkDescendants, "A", 2, "A1 A2"}, {kWalkMarked, "", 0, "A A1 A2 B"},
        {kWalkChildren, "B", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(DocumentWalk::GetTypeName(c.type));
        DocumentWalk walk;
        walk.Init(&doc, nullptr, c.type, c.start.empty() ? -1 : idx(doc, c.start), false);
        EXPECT_EQ(walk.GetCount(), c.count);
        std::string members;
        for (const char* id : {"A", "A1", "A2", "B"}) {
            if (walk.Contains(idx(doc, id))) {
                treetest::add_word(members, id);
            }
        }
        EXPECT_EQ(members, c.members);
        EXPECT_FALSE(walk.Contains(-1));
        // The notes take positions 0 to 3, so 4 is just past the end.
        EXPECT_FALSE(walk.Contains(4));
    }
}

// A Children walk holds the start note's children, not every note one level
// deeper than the start.
TEST(DocumentWalk, ChildrenAreTheStartNotesOwn) {
    NoteDocument doc;
    // A1 and B1 have the same depth, so only a look at the parent can tell them apart.
    build(doc, {{"A", "", 0}, {"A1", "A", 0}, {"B", "", 1}, {"B1", "B", 0}});
    DocumentWalk walk;
    walk.Init(&doc, nullptr, kWalkChildren, idx(doc, "A"), false);
    EXPECT_TRUE(walk.Contains(idx(doc, "A1")));
    EXPECT_FALSE(walk.Contains(idx(doc, "B1")));
    EXPECT_FALSE(NoteWithinWalk(walk, "B1"));
}

TEST(DocumentWalk, WrapsOnceAndStopsAtTheStart) {
    NoteDocument doc;
    build_abc(doc);
    // After B the walk goes on at the first note and ends before reaching A1 again, so each note
    // comes up once.
    EXPECT_EQ(walk_ids(doc, kWalkAll, "A1", true, true), "A1 A2 B A");
    EXPECT_EQ(walk_ids(doc, kWalkAll, "A", true, true), "A A1 A2 B");
    // Backward, the wrap leads from the first note A to the last note B.
    EXPECT_EQ(walk_ids(doc, kWalkAll, "A2", false, true), "A2 A1 A B");
    EXPECT_EQ(walk_ids(doc, kWalkAll, "B", false, true), "B A2 A1 A");
    // Wrapping has no effect on a Branch walk: A1 has no children, so the walk ends after it.
    EXPECT_EQ(walk_ids(doc, kWalkBranch, "A1", true, true), "A1");

    // The first top-level note need not be note 0 of the vector.
    NoteDocument moved;
    // B is stored first but placed second, so a wrap to position 0 of the vector would return to B
    // and miss A.
    build(moved, {{"B", "", 1}, {"A", "", 0}, {"A1", "A", 0}});
    EXPECT_EQ(walk_ids(moved, kWalkAll, "A", true, true), "A A1 B");
    EXPECT_EQ(walk_ids(moved, kWalkAll, "B", true, true), "B A A1");
}

TEST(DocumentWalk, EmptyAndUnsetWalks) {
    NoteDocument doc;
    DocumentWalk walk;
    EXPECT_FALSE(walk.IsValid());
    EXPECT_EQ(walk.Next(), -1);
    doctest::LogCapture log;
    // A walk over an empty document is valid all the same; it just yields nothing and counts 0.
    walk.Init(&doc, nullptr, kWalkAll, -1, false);
    EXPECT_TRUE(walk.IsValid());
    EXPECT_EQ(walk.Next(), -1);
    EXPECT_EQ(walk.GetCount(), 0);
    walk.Init(&doc, nullptr, 99, -1, false);
    EXPECT_EQ(walk.Next(), -1);
    // An unknown type counts -1, which keeps it apart from a known type with no notes.
    EXPECT_EQ(walk.GetCount(), -1);
    EXPECT_STREQ(DocumentWalk::GetTypeName(0), "(unknown)");
    EXPECT_STREQ(DocumentWalk::GetTypeName(8), "(unknown)");
    EXPECT_STREQ(DocumentWalk::GetTypeName(kWalkDescendants), "Descendants");
    walk.Reset();
    EXPECT_FALSE(walk.IsValid());
    EXPECT_EQ(walk.GetType(), kWalkNone);
}

TEST(DocumentWalk, DepthsRewindCopyAndSetCurrent) {
    NoteDocument doc;
    build(doc, {{"A", "", 0}, {"A1", "A", 0}, {"A2", "A", 1}, {"A2a", "A2", 0}, {"B", "", 1}});
    DocumentWalk branch;
    branch.Init(&doc, nullptr, kWalkBranch, idx(doc, "A"), false);
    EXPECT_EQ(branch.GetStartDepth(), 0);
    // In a Branch walk the start note has relative depth 0, so its child A2 has 1 and A2a has 2.
    EXPECT_EQ(branch.GetRelativeDepth(idx(doc, "A2")), 1);
    EXPECT_EQ(branch.GetRelativeDepth(idx(doc, "A2a")), 2);
    DocumentWalk desc;
    desc.Init(&doc, nullptr, kWalkDescendants, idx(doc, "A"), false);
    // A Descendants walk leaves out the start note, so A's children are its top level and have
    // depth 0.
    EXPECT_EQ(desc.GetRelativeDepth(idx(doc, "A2")), 0);
    DocumentWalk from_a1;
    from_a1.Init(&doc, nullptr, kWalkBranch, idx(doc, "A1"), false);
    EXPECT_EQ(from_a1.GetStartDepth(), 1);
    // B lies outside A1's branch, and -1 says so.
    EXPECT_EQ(from_a1.GetRelativeDepth(idx(doc, "B")), -1);
    DocumentWalk all;
    all.Init(&doc, nullptr, kWalkAll, idx(doc, "A2"), false);
    // An All walk measures from the top of the tree even when it starts at A2, so A2a keeps its
    // full depth of 2.
    EXPECT_EQ(all.GetRelativeDepth(idx(doc, "A2a")), 2);
    const std::vector<std::string> ids{"B", "A"};
    DocumentWalk list;
    list.Init(&doc, &ids, kWalkList, 5, false);
    // A list walk disregards the start passed in, here 5, and begins at entry 0.
    EXPECT_EQ(list.GetStart(), 0);
    EXPECT_EQ(list.GetStartDepth(), 0);
    // A list is flat, so the depth is 0 wherever the note sits in the tree.
    EXPECT_EQ(list.GetRelativeDepth(idx(doc, "A2a")), 0);

    EXPECT_EQ(branch.Next(), idx(doc, "A"));
    EXPECT_EQ(branch.Next(), idx(doc, "A1"));
    DocumentWalk copy = branch;  // walks on from the same place
    EXPECT_EQ(copy.Next(), idx(doc, "A2"));
    EXPECT_EQ(branch.Next(), idx(doc, "A2"));
    branch.Rewind();
    EXPECT_EQ(branch.Next(), idx(doc, "A"));
    // The next step goes on from the note set here, so it returns A2's first child and not A2
    // itself.
    branch.SetCurrent(idx(doc, "A2"));
    EXPECT_EQ(branch.Next(), idx(doc, "A2a"));

    list.SetCurrent(idx(doc, "B"));
    // For a list walk the current place is an index into the list, not the note's position: B is
    // entry 0 but the fifth note.
    EXPECT_EQ(list.GetCurrent(), 0);
    EXPECT_EQ(list.Next(), idx(doc, "A"));
}

TEST(DocumentWalk, NoteWithinWalk) {
    doctest::LogCapture log;
    NoteDocument doc;
    build_abc(doc);
    DocumentWalk walk;
    walk.Init(&doc, nullptr, kWalkBranch, idx(doc, "A"), false);
    EXPECT_TRUE(NoteWithinWalk(walk, "A2"));
    EXPECT_FALSE(NoteWithinWalk(walk, "B"));
    EXPECT_FALSE(NoteWithinWalk(walk, "nope"));
    EXPECT_TRUE(log.Contains("NoteWithinWalk: note [nope] not found!"));
    const std::vector<std::string> ids{"B"};
    // The same walk is set up again, and the new type and list replace the branch.
    walk.Init(&doc, &ids, kWalkList, -1, false);
    EXPECT_TRUE(NoteWithinWalk(walk, "B"));
    EXPECT_FALSE(NoteWithinWalk(walk, "A"));  // note 0, but not in the list
}
