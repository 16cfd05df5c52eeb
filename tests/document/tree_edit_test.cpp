// Tree edits of NoteDocument: insert, append, delete, move, ID changes.

#include <gtest/gtest.h>

#include <string>

#include "document/document_walk.h"
#include "document/note_document.h"
#include "document/task_list.h"
#include "document_test_support.h"
#include "tree_test_support.h"

using treetest::build;
using treetest::build_abc;
using treetest::expect_consistent;
using treetest::idx;
using treetest::shape;

namespace {

// Gives the note at `index` a readable ID (as the HTML reader does).
void rename(NoteDocument& doc, int index, const std::string& id) {
    // In a helper, ASSERT_GE leaves the helper and not the calling test. It keeps the -1 of a
    // failed insert away from UpdateNodeID.
    ASSERT_GE(index, 0);
    doc.UpdateNodeID(index, id);
}

}  // namespace

TEST(TreeEdit, InsertPlacesTheNewNoteAndShiftsSiblings) {
    // In a shape, braces hold the children of the note before them, in position order, and an
    // empty parent means the top level. A has two children, so positions 2, 99 and -1 all put the
    // new note last.
    struct Case {
        std::string parent;
        int position;
        std::string shape;
    } cases[] = {
        {"A", 0, "A{N A1 A2} B"}, {"A", 1, "A{A1 N A2} B"},  {"A", -1, "A{A1 A2 N} B"},
        {"A", 2, "A{A1 A2 N} B"}, {"A", 99, "A{A1 A2 N} B"},  // clamped to the end
        {"", 0, "N A{A1 A2} B"},  {"", -1, "A{A1 A2} B N"},  {"A1", 0, "A{A1{N} A2} B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parent + " " + std::to_string(c.position));
        NoteDocument doc;
        build_abc(doc);
        // Clears whatever building the document left in the flag, so that the check below sees the
        // effect of InsertNote alone.
        doc.SetModified(false);
        const int index = doc.InsertNote(c.parent, c.position);
        // The four notes of the fixture hold indexes 0 to 3. Where a note stands in the tree comes
        // from its parent ID and position, not from its place in the vector.
        EXPECT_EQ(index, 4);  // always the last of the vector
        ASSERT_EQ(doc.GetNoteCount(), 5);
        EXPECT_EQ(doc.notes[4].id.size(), 22u);
        EXPECT_GT(doc.notes[4].date_created, 0);
        // The generated ID differs from run to run, so the note gets a fixed one before the shapes
        // are compared.
        rename(doc, index, "N");
        EXPECT_EQ(shape(doc), c.shape);
        EXPECT_TRUE(doc.modified);
        expect_consistent(doc);
    }
}

TEST(TreeEdit, InsertIntoAnEmptyDocumentAndUnderAnUnknownParent) {
    NoteDocument doc;
    // With no siblings, "at the end" means position 0.
    EXPECT_EQ(doc.InsertNote("", -1), 0);
    EXPECT_EQ(doc.notes[0].position, 0);
    EXPECT_EQ(doc.InsertNote("no such note", 0), -1);
    EXPECT_EQ(doc.GetNoteCount(), 1);
    expect_consistent(doc);
}

TEST(TreeEdit, InsertTellsADatabaseFormatAndAvoidsIdsItHolds) {
    NoteDocument doc;
    build_abc(doc);
    auto* format = treetest::attach_recorder(doc);
    const int index = doc.InsertNote("A", 0);
    // The ID is generated inside InsertNote, so the expected log can only be put together
    // afterwards. The format is asked about the ID before the note is inserted, and the update
    // comes last.
    const std::string id = doc.notes[index].id;
    EXPECT_EQ(format->Calls(), "has:" + id.substr(0, 2) + " ins:" + id + ":1 upd:" + id + ":0x41");
}

TEST(TreeEdit, AppendNodeClampsAndRefusesUnknownParents) {
    NoteDocument doc;
    build_abc(doc);
    NoteNode note;
    note.id = "N";
    note.parent_id = "A";
    // A has two children, so 7 is clamped to 2, the place behind A2.
    note.position = 7;
    note.tags = "x;y";
    ASSERT_TRUE(doc.AppendNode(note, true, true));
    EXPECT_EQ(shape(doc), "A{A1 A2 N} B");
    EXPECT_EQ(doc.tag_counts["x"], 1);
    // The same note is used again with a parent that does not exist. The count of five below shows
    // that nothing was added on the way to the refusal.
    note.id = "M";
    note.parent_id = "missing";
    EXPECT_FALSE(doc.AppendNode(note, true, true));
    EXPECT_EQ(doc.GetNoteCount(), 5);
    expect_consistent(doc);
}

TEST(TreeEdit, DeleteRemovesTheBranchAndClosesTheGap) {
    NoteDocument doc;
    build(doc, {{"P", "", 0},
                {"A", "P", 0},
                {"A1", "A", 0},
                {"A2", "A", 1},
                {"B", "P", 1},
                {"C", "P", 2},
                {"Q", "", 1},
                {"Q1", "Q", 0}});
    doc.notes[idx(doc, "Q")].expanded = true;
    // Visiting B after A1 puts A1 on the back list, which the deletion of A's branch then has to
    // empty.
    doc.history.Visit("A1");
    doc.history.Visit("B");
    // Q1 is the last of eight notes and stands behind the three that go. Its old index would lie
    // outside the remaining five, so the stored index must follow the note.
    doc.current_note_index = idx(doc, "Q1");
    doc.last_note_index = idx(doc, "A2");
    doc.SetModified(false);

    ASSERT_TRUE(doc.DeleteNode("A"));
    EXPECT_EQ(doc.current_note_index, idx(doc, "Q1"));  // moved down with its note
    // A2 went with the branch, so there is no note left to point to.
    EXPECT_EQ(doc.last_note_index, -1);
    EXPECT_EQ(shape(doc), "P{B C} Q{Q1}");
    EXPECT_EQ(doc.GetNoteCount(), 5);
    // The descendants are recorded too, not just the note named in the call.
    EXPECT_EQ(doc.deleted_note_ids, (std::set<std::string>{"A", "A1", "A2"}));
    // B moves from position 1 to 0 and C from 2 to 1, which keeps sibling positions free of gaps.
    EXPECT_EQ(doc.notes[idx(doc, "B")].position, 0);
    EXPECT_EQ(doc.notes[idx(doc, "C")].position, 1);
    EXPECT_TRUE(doc.history.GetBackList().empty());  // A1 was removed
    EXPECT_TRUE(doc.modified);
    expect_consistent(doc);

    // The only child going clears the parent's expanded flag.
    ASSERT_TRUE(doc.DeleteNode("Q1"));
    EXPECT_FALSE(doc.notes[idx(doc, "Q")].expanded);
    expect_consistent(doc);

    // An ID that is already gone and an empty ID are both refused, and the shape stays as it was.
    EXPECT_FALSE(doc.DeleteNode("A"));
    EXPECT_FALSE(doc.DeleteNode(""));
    EXPECT_EQ(shape(doc), "P{B C} Q");
}

TEST(TreeEdit, DeleteTellsADatabaseFormatDeepestFirst) {
    NoteDocument doc;
    build(doc, {{"A", "", 0}, {"A1", "A", 0}, {"A2", "A", 1}, {"B", "", 1}, {"C", "", 2}});
    auto* format = treetest::attach_recorder(doc);
    ASSERT_TRUE(doc.DeleteNode("A"));
    // Descendants go before their parent, the last child first, so the format is not left holding
    // a child whose parent is gone. B and C are updated afterwards because their positions moved
    // up.
    EXPECT_EQ(format->Calls(), "del:A2:0 del:A1:0 del:A:1 upd:B:0x100 upd:C:0x100");
}

TEST(TreeEdit, MoveReordersAndReparents) {
    // The target position counts the siblings without the moved note. Taking A1 out of A leaves A2
    // and A3, so position 1 gives A2 A1 A3 and position 2 gives A2 A3 A1. The last row moves a
    // note under its own sibling, which is allowed because A1 is no descendant of A2.
    struct Case {
        std::string id;
        std::string parent;
        int position;
        std::string shape;
    } cases[] = {
        {"A1", "A", 1, "A{A2 A1 A3} B{B1}"},
        {"A1", "A", 2, "A{A2 A3 A1} B{B1}"},
        {"A3", "A", 0, "A{A3 A1 A2} B{B1}"},
        {"A1", "A", -1, "A{A2 A3 A1} B{B1}"},  // negative: the end
        {"A1", "A", 9, "A{A2 A3 A1} B{B1}"},   // clamped
        {"A2", "B", 0, "A{A1 A3} B{A2 B1}"},
        {"A2", "B", 5, "A{A1 A3} B{B1 A2}"},
        {"A", "B", 1, "B{B1 A{A1 A2 A3}}"},
        {"B1", "", 0, "B1 A{A1 A2 A3} B"},
        {"A2", "A1", 0, "A{A1{A2} A3} B{B1}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + " -> " + c.parent + " " + std::to_string(c.position));
        NoteDocument doc;
        build(doc, {{"A", "", 0},
                    {"A1", "A", 0},
                    {"A2", "A", 1},
                    {"A3", "A", 2},
                    {"B", "", 1},
                    {"B1", "B", 0}});
        ASSERT_TRUE(doc.MoveNode(c.id, c.parent, c.position));
        EXPECT_EQ(shape(doc), c.shape);
        EXPECT_GT(doc.notes[idx(doc, c.id)].date_modified, 0);
        expect_consistent(doc);
    }
}

// A refused move changes nothing: a cycle would leave the branch where no
// walk reaches it, and the next save would drop it.
TEST(TreeEdit, RefusedMovesLeaveTheDocumentUnchanged) {
    // A position is clamped before it is compared with the present one. Without A2, A has one
    // child, so 7 becomes 1, which is where A2 already stands, and the move is refused as having
    // no effect.
    struct Case {
        std::string id;
        std::string parent;
        int position;
    } cases[] = {
        {"A", "A", 0},      // under itself
        {"A", "A1", 0},     // under its child
        {"A", "A1x", 0},    // under a grandchild
        {"A1", "A", 0},     // where it stands
        {"A2", "A", 7},     // where it stands, after clamping
        {"A", "", 0},       // where it stands
        {"nope", "", 0},    // unknown note
        {"A1", "nope", 0},  // unknown parent
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + " -> " + c.parent);
        NoteDocument doc;
        build(doc, {{"A", "", 0}, {"A1", "A", 0}, {"A1x", "A1", 0}, {"A2", "A", 1}, {"B", "", 1}});
        doc.SetModified(false);
        // A full copy serves as the snapshot. The lookup maps are compared along with the shape,
        // because a move that changed them before noticing the cycle could still look right in the
        // tree.
        const NoteDocument before(doc);
        EXPECT_FALSE(doc.MoveNode(c.id, c.parent, c.position));
        EXPECT_EQ(shape(doc), shape(before));
        EXPECT_EQ(doc.id_map, before.id_map);
        EXPECT_EQ(doc.child_counts, before.child_counts);
        EXPECT_EQ(doc.child_map.size(), before.child_map.size());
        EXPECT_FALSE(doc.modified);
        expect_consistent(doc);
    }
}

TEST(TreeEdit, MoveTellsADatabaseFormat) {
    NoteDocument doc;
    build(doc, {{"A", "", 0}, {"A1", "A", 0}, {"A2", "A", 1}, {"B", "", 1}, {"B1", "B", 0}});
    auto* format = treetest::attach_recorder(doc);
    ASSERT_TRUE(doc.MoveNode("A1", "B", 0));
    // Both sibling lists are put in order before the moved note is written: A2 closes the gap
    // under A, B1 makes room under B, and A1 comes last.
    EXPECT_EQ(format->Calls(), "upd:A2:0x100 upd:B1:0x100 upd:A1:0x140");
}

TEST(TreeEdit, OneStepMoves) {
    doctest::LogCapture log;
    NoteDocument doc;
    build(doc, {{"A", "", 0}, {"A1", "A", 0}, {"A2", "A", 1}, {"B", "", 1}});
    // A1 is the first child and has no sibling above it to change places with.
    EXPECT_FALSE(doc.NodeMoveUp(idx(doc, "A1")));
    EXPECT_TRUE(doc.NodeMoveUp(idx(doc, "A2")));
    EXPECT_EQ(shape(doc), "A{A2 A1} B");
    EXPECT_FALSE(doc.NodeMoveDown(idx(doc, "A1")));  // the last child
    // A1 now stands at position 1, so the step down looks for a child of A at position 2. The
    // failed lookup is logged, and the move returns false.
    EXPECT_TRUE(log.Contains("GetChildIdx: failed to find child idx (A, 2)"));
    EXPECT_TRUE(doc.NodeMoveDown(idx(doc, "A2")));
    EXPECT_EQ(shape(doc), "A{A1 A2} B");
    // Moving right puts a note under the sibling just before it. A1 has no such sibling, so the
    // same step fails for it below.
    EXPECT_TRUE(doc.NodeMoveRight(idx(doc, "A2")));
    EXPECT_EQ(shape(doc), "A{A1{A2}} B");
    EXPECT_FALSE(doc.NodeMoveRight(idx(doc, "A1")));
    // Moving left puts a note directly behind its former parent: first behind A1, then between A
    // and B. At the top level there is no parent left to step out of.
    EXPECT_TRUE(doc.NodeMoveLeft(idx(doc, "A2")));
    EXPECT_EQ(shape(doc), "A{A1 A2} B");
    EXPECT_TRUE(doc.NodeMoveLeft(idx(doc, "A2")));
    EXPECT_EQ(shape(doc), "A{A1} A2 B");
    EXPECT_FALSE(doc.NodeMoveLeft(idx(doc, "A2")));
    expect_consistent(doc);
}

TEST(TreeEdit, UpdateNodeIDRenamesInTheIndexesOnly) {
    NoteDocument doc;
    build_abc(doc);
    doc.bookmarks.Add("bm", "A", -1);
    auto* format = treetest::attach_recorder(doc);
    // A1 has no children, so changing the ID in the note and the lookup maps is enough to keep the
    // document consistent.
    doc.UpdateNodeID(idx(doc, "A1"), "X");
    EXPECT_EQ(shape(doc), "A{X A2} B");
    EXPECT_EQ(format->Calls(), "id:A1>X");
    expect_consistent(doc);
    // A note with children: the child count moves, the children still name
    // the old ID (callers rename before children exist).
    doc.UpdateNodeID(idx(doc, "A"), "Y");
    // The child count is found under "Y" while the children and the bookmark still say "A". That
    // is why no consistency check follows here; ChangeNoteID is the call that updates these
    // references too.
    EXPECT_EQ(doc.ChildCount("Y"), 2);
    EXPECT_EQ(doc.notes[idx(doc, "X")].parent_id, "A");
    EXPECT_EQ(doc.bookmarks[0].note_id, "A");
}

TEST(TreeEdit, ChangeNoteIDRenamesEverywhere) {
    NoteDocument doc;
    build(doc, {{"A", "", 0}, {"A1", "A", 0}, {"A2", "A", 1}, {"C", "", 1}, {"T", "", 2}});
    doc.notes[idx(doc, "C")].clone_source_id = "A";
    // Setting clone_source_id changes the clone alone. CheckClones() then enters it in the
    // source's clone_ids, which the second rename below relies on.
    doc.CheckClones();
    doc.bookmarks.Add("bm", "A", -1);
    // T is visited after A so that A lands on the back list, where its renaming can be seen.
    doc.history.Visit("A");
    doc.history.Visit("T");
    doc.note_icons["A"] = 3;
    doc.notes[idx(doc, "A")].task.enabled = true;
    // The task list is shared by the whole process, so entries from other tests must go before its
    // size is checked.
    TaskList::Clear();
    TaskList::AddDocument(doc, nullptr);
    ASSERT_EQ(TaskList::GetEntries().size(), 2u);  // A and its clone C
    auto* format = treetest::attach_recorder(doc);
    doc.SetModified(false);

    ASSERT_TRUE(doc.ChangeNoteID("A", "Z"));
    EXPECT_EQ(shape(doc), "Z{A1 A2} C T");
    EXPECT_EQ(doc.notes[idx(doc, "A1")].parent_id, "Z");
    EXPECT_EQ(doc.notes[idx(doc, "C")].clone_source_id, "Z");
    EXPECT_EQ(doc.bookmarks[0].note_id, "Z");
    EXPECT_EQ(doc.history.GetBackList(), std::vector<std::string>{"Z"});
    EXPECT_EQ(doc.note_icons.count("A"), 0u);
    EXPECT_EQ(doc.note_icons.at("Z"), 3);
    for (const TaskListEntry& e : TaskList::GetEntries()) {
        EXPECT_EQ(e.note_id, "Z");
    }
    // The children get their new parent ID first, the last child before the first, and the note's
    // own ID changes after them.
    EXPECT_EQ(format->Calls(), "upd:A2:0x100 upd:A1:0x100 id:A>Z");
    EXPECT_FALSE(doc.modified);
    expect_consistent(doc);

    // Renaming a clone moves its count in the source's clone set.
    ASSERT_TRUE(doc.ChangeNoteID("C", "C2"));
    EXPECT_EQ(doc.notes[idx(doc, "Z")].clone_ids.count("C"), 0u);
    EXPECT_EQ(doc.notes[idx(doc, "Z")].clone_ids.at("C2"), 1);

    // The same ID, an empty one, an unknown one and one in use are refused. The indexes of T and Z
    // checked below show that the lookup map was left alone.
    EXPECT_FALSE(doc.ChangeNoteID("Z", "Z"));
    EXPECT_FALSE(doc.ChangeNoteID("", "Q"));
    EXPECT_FALSE(doc.ChangeNoteID("missing", "Q"));
    EXPECT_FALSE(doc.ChangeNoteID("Z", "T"));  // T is taken
    EXPECT_EQ(idx(doc, "T"), 4);
    EXPECT_EQ(idx(doc, "Z"), 0);
    // The entries would otherwise stay in the shared list after this document is destroyed.
    TaskList::RemoveDocument(doc, nullptr);
}

// A document nested 100000 deep: every walk and edit works without deep
// recursion (the sanitizer build has a small stack margin).
TEST(TreeEdit, DeepNestingNeitherOverflowsNorLoops) {
    constexpr int kDepth = 100000;
    NoteDocument doc;
    doc.SetBatchMode(true);
    std::string parent;
    for (int i = 0; i < kDepth; ++i) {
        // Each note becomes the child of the one before, so note i sits at depth i. The expected
        // values below follow from that: the deepest note has depth 99999, and the first has 99999
        // descendants, not counting itself.
        const int index = doc.InsertNote(parent, -1);
        ASSERT_EQ(index, i);
        parent = doc.notes[index].id;
    }
    doc.SetBatchMode(false);
    DocumentIterator it(doc);
    EXPECT_EQ(it.GetNodeDepth(kDepth - 1), kDepth - 1);
    EXPECT_EQ(it.GetRecursiveIdx(kDepth - 1), kDepth - 1);
    EXPECT_EQ(it.CountDescendants(doc.notes[0].id), kDepth - 1);
    EXPECT_EQ(it.GetLastDescendant(0), kDepth - 1);
    EXPECT_EQ(it.GetNextNode(kDepth - 1), -1);

    std::vector<std::string> ids;
    doc.CollectBranchIDs(1, ids, true);
    // The starting note is included: notes 1 to 99999 make 99999 IDs.
    EXPECT_EQ(ids.size(), static_cast<size_t>(kDepth - 1));

    DocumentWalk walk;
    walk.Init(&doc, nullptr, kWalkBranch, 0, false);
    int seen = 0;
    int last = -1;
    for (int i = walk.Next(); i >= 0; i = walk.Next()) {
        // The walk starts with note 0 at relative depth 0 and goes one level deeper per step, so
        // the depth equals the number of notes seen so far.
        EXPECT_EQ(walk.GetRelativeDepth(i), seen);
        last = i;
        ++seen;
    }
    EXPECT_EQ(seen, kDepth);
    EXPECT_EQ(last, kDepth - 1);

    // Moving the top under its deepest descendant is refused, not a cycle.
    EXPECT_FALSE(doc.MoveNode(doc.notes[0].id, doc.notes[kDepth - 1].id, 0));

    NoteDocument copy;
    doc.CopyBranch(kDepth / 2, copy, false);
    // The copy holds notes 50000 to 99999, the starting note included.
    EXPECT_EQ(copy.GetNoteCount(), kDepth / 2);

    ASSERT_TRUE(doc.DeleteNode(doc.notes[1].id));
    EXPECT_EQ(doc.GetNoteCount(), 1);
    EXPECT_EQ(doc.deleted_note_ids.size(), static_cast<size_t>(kDepth - 1));
}

// A damaged document whose notes form a parent cycle (possible in an
// uploaded file): navigation and walks end.
TEST(TreeEdit, ParentCyclesDoNotLoop) {
    doctest::LogCapture log(2);
    NoteDocument doc;
    // X and Y are each other's parent and S is its own, so no chain of parents leads from them to
    // the top level. A is the one sound root.
    build(doc, {{"A", "", 0}, {"X", "Y", 0}, {"Y", "X", 0}, {"S", "S", 0}});
    DocumentIterator it(doc);
    EXPECT_GE(it.GetNodeDepth(idx(doc, "X")), 0);
    EXPECT_FALSE(it.IsAncestor(idx(doc, "A"), idx(doc, "X")));
    // These results are ignored because a cycle has no meaningful count or last descendant. What
    // matters is that the calls return.
    it.CountDescendants("X");
    it.GetLastDescendant(idx(doc, "S"));
    it.GetRecursiveIdx(idx(doc, "Y"));
    // Far beyond the four notes, so the search has to give up rather than keep going round.
    EXPECT_EQ(it.FindByRecursiveIdx(50), -1);
    std::string text;
    doc.GetOutlineNumber(idx(doc, "X"), text, -1);
    doc.GetNoteTitlePath(text, idx(doc, "X"), false, "");
    for (int type = kWalkAll; type <= kWalkDescendants; ++type) {
        for (bool wrap : {false, true}) {
            DocumentWalk walk;
            walk.Init(&doc, nullptr, type, idx(doc, "S"), wrap);
            int steps = 0;
            while (walk.Next() >= 0) {
                // With four notes, twenty steps are more than a walk that ends can need. The limit
                // turns an endless loop into a failed test instead of a hang.
                ASSERT_LT(++steps, 20);
            }
            // Prev() is tested from a fresh start with its own step count, since going backwards
            // could loop where going forwards does not.
            walk.Rewind();
            steps = 0;
            while (walk.Prev() >= 0) {
                ASSERT_LT(++steps, 20);
            }
        }
    }
    std::vector<std::string> ids;
    doc.CollectBranchIDs(idx(doc, "X"), ids, true);
    // X and its child Y are collected once each, although Y in turn has X as a child.
    EXPECT_EQ(ids.size(), 2u);
    // S is its own child, so collecting the branch to delete must not enter it twice.
    EXPECT_TRUE(doc.DeleteNode("S"));
}
