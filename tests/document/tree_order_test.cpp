// The depth-first order a document keeps through its tree edits: after every
// step of seeded random edit sequences (insert, move, delete, the one-step
// moves, ID changes) the kept order must still be kept, without having been
// built again, and equal an order built afresh from the notes' own parent
// IDs and positions (not from the document's maps).

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "document/document_iterator.h"
#include "document/document_walk.h"
#include "document/note_document.h"
#include "document_test_support.h"
#include "tree_test_support.h"

namespace {

struct FreshOrder {
    std::vector<int> order;  // note indexes in depth-first order
    std::vector<int> depth;  // by rank
};

// Depth-first from the top level, the children of each note found by a scan
// of the notes and ordered by position.
FreshOrder fresh_order(const NoteDocument& doc) {
    std::map<std::string, std::map<int, int>> children;  // parent ID -> position -> note
    for (int i = 0; i < doc.GetNoteCount(); ++i) {
        children[doc.notes[i].parent_id][doc.notes[i].position] = i;
    }
    FreshOrder fresh;
    std::vector<std::pair<int, int>> pending;  // (note, depth), next on top
    auto push_children = [&](const std::string& parent, int depth) {
        auto found = children.find(parent);
        if (found == children.end()) {
            return;
        }
        for (auto it = found->second.rbegin(); it != found->second.rend(); ++it) {
            pending.emplace_back(it->second, depth);
        }
    };
    push_children("", 0);
    while (!pending.empty()) {
        const auto [note, depth] = pending.back();
        pending.pop_back();
        fresh.order.push_back(note);
        fresh.depth.push_back(depth);
        push_children(doc.notes[note].id, depth + 1);
    }
    return fresh;
}

// The order is still kept (the edit kept it, nothing built it again) and is
// the document's depth-first order with the right ranks and depths.
void expect_kept_order(const NoteDocument& doc) {
    ASSERT_TRUE(doc.IsTreeOrderKept());
    const TreeOrder* kept = doc.GetTreeOrder();
    ASSERT_NE(kept, nullptr);
    const FreshOrder fresh = fresh_order(doc);
    ASSERT_EQ(fresh.order.size(), static_cast<size_t>(doc.GetNoteCount()));
    ASSERT_EQ(kept->Order(), fresh.order);
    for (size_t r = 0; r < fresh.order.size(); ++r) {
        EXPECT_EQ(kept->RankOf(fresh.order[r]), static_cast<int>(r));
        EXPECT_EQ(kept->DepthOf(fresh.order[r]), fresh.depth[r]);
    }
}

// A note that is not `index` itself nor below it, or "" for the top level.
std::string parent_outside(const NoteDocument& doc, int index, std::mt19937& random) {
    DocumentIterator it(doc);
    for (int tries = 0; tries < 8; ++tries) {
        const int candidate = static_cast<int>(random() % doc.notes.size());
        if (candidate != index && !it.IsAncestor(index, candidate)) {
            return doc.notes[candidate].id;
        }
    }
    return "";
}

}  // namespace

TEST(TreeOrder, KeptThroughRandomEditSequences) {
    doctest::LogCapture log;  // refused one-step moves log missing slots
    for (unsigned seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        NoteDocument doc;
        for (int i = 0; i < 12; ++i) {
            const std::string parent =
                doc.IsEmpty() || random() % 3 == 0 ? "" : doc.notes[random() % doc.notes.size()].id;
            ASSERT_GE(doc.InsertNote(parent, static_cast<int>(random() % 4) - 1), 0);
        }
        ASSERT_NO_FATAL_FAILURE(expect_kept_order(doc));
        for (int step = 0; step < 120; ++step) {
            const int count = doc.GetNoteCount();
            if (count == 0) {
                ASSERT_EQ(doc.InsertNote("", -1), 0);  // everything was deleted
                continue;
            }
            const int index = static_cast<int>(random() % static_cast<unsigned>(count));
            const std::string id = doc.notes[index].id;
            const int position = static_cast<int>(random() % 5) - 1;  // -1 appends
            std::string what;
            switch (count < 6 ? 0 : random() % 9) {
                case 0:
                case 1:
                    what = "insert";
                    doc.InsertNote(random() % 4 == 0 ? "" : id, position);
                    break;
                case 2:
                case 3:
                    what = "move";
                    doc.MoveNode(id, parent_outside(doc, index, random), position);
                    break;
                case 4:
                    what = "delete";
                    doc.DeleteNode(id);
                    break;
                case 5:
                    what = "up/down";
                    random() % 2 ? doc.NodeMoveUp(index) : doc.NodeMoveDown(index);
                    break;
                case 6:
                    what = "left";
                    doc.NodeMoveLeft(index);
                    break;
                case 7:
                    what = "right";
                    doc.NodeMoveRight(index);
                    break;
                default:
                    what = "change ID";
                    doc.ChangeNoteID(id, NoteDocument::GenerateID());
                    break;
            }
            SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
            ASSERT_NO_FATAL_FAILURE(expect_kept_order(doc));
        }
        treetest::expect_consistent(doc);
    }
}

TEST(TreeOrder, WalksAndRanksFollowTheKeptOrder) {
    // A note inserted at the top of the tree stands last in the vector and
    // first in the order; a moved branch carries its subtree and depths.
    NoteDocument doc;
    treetest::build_abc(doc);  // A{A1 A2} B
    const int n = doc.InsertNote("", 0);
    ASSERT_TRUE(doc.MoveNode("A", "B", 0));  // N B{A{A1 A2}}
    ASSERT_NO_FATAL_FAILURE(expect_kept_order(doc));

    DocumentWalk walk;
    walk.Init(&doc, nullptr, kWalkAll, -1, false);
    std::string seen;
    for (int i = walk.Next(); i >= 0; i = walk.Next()) {
        treetest::add_word(seen, i == n ? "N" : doc.notes[i].id);
        seen += std::to_string(walk.GetRelativeDepth(i));
    }
    EXPECT_EQ(seen, "N0 B0 A1 A12 A22");

    // The walk shares the document's order; an edit after the walk took it
    // changes the document's copy, not the walk's.
    const std::vector<int>& held = walk.GetTreeOrder();
    const std::vector<int> taken = held;
    ASSERT_TRUE(doc.MoveNode(doc.notes[n].id, "A", -1));  // B{A{A1 A2 N}}
    EXPECT_EQ(held, taken);
    ASSERT_NO_FATAL_FAILURE(expect_kept_order(doc));
    ASSERT_TRUE(doc.MoveNode(doc.notes[n].id, "", 0));  // back: N B{A{A1 A2}}
    DocumentIterator it(doc);
    EXPECT_EQ(it.GetRecursiveIdx(treetest::idx(doc, "A2")), 4);
    EXPECT_EQ(it.GetIdxFromRecursiveIdx(1), treetest::idx(doc, "B"));
}

TEST(TreeOrder, DroppedWhenTheTreeStopsBeingWholeAndBuiltAgain) {
    doctest::LogCapture log;
    NoteDocument doc;
    treetest::build_abc(doc);
    ASSERT_NE(doc.GetTreeOrder(), nullptr);

    // A parent renamed alone: its children still name the old ID and leave
    // the tree until they follow.
    doc.UpdateNodeID(treetest::idx(doc, "A"), "Z");
    EXPECT_FALSE(doc.IsTreeOrderKept());
    EXPECT_EQ(doc.GetTreeOrder(), nullptr);
    std::vector<int> order;
    doc.CollectTreeOrder(order);
    EXPECT_EQ(order.size(), 2u);  // Z and B

    // A rename back makes it whole again: the next use builds the order.
    doc.UpdateNodeID(treetest::idx(doc, "Z"), "A");
    EXPECT_NE(doc.GetTreeOrder(), nullptr);
    ASSERT_NO_FATAL_FAILURE(expect_kept_order(doc));

    // A child slot changed outside a tree edit drops it too.
    doc.SetChildKey("", 1, "A");
    EXPECT_FALSE(doc.IsTreeOrderKept());
}
