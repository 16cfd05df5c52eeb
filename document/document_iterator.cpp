/*
 * Answers navigation questions about a note tree from two sources: a note's own parent ID and
 * position lead up and sideways, the child slots of the tree cache lead down. Methods take and
 * return indexes into the notes vector, with -1 for no note, so one result can feed the next call.
 * The loops that follow links carry a step limit taken from the note count. Although the methods
 * are const, the rank lookups write what they find into the cache's two rank maps, so later
 * lookups start closer.
 */
#include "document/document_iterator.h"

#include <string>
#include <vector>

#include "document/doc_tree_cache.h"
#include "document/note_node.h"
#include "foundation/debug_log.h"

int DocumentIterator::GetChildCount(std::string_view parent_id) const {
    return tree_.ChildCount(parent_id);
}

int DocumentIterator::GetChildIdx(std::string_view parent_id, int position) const {
    return tree_.ChildIndex(parent_id, position);
}

// The direct children come from the parent IDs in the notes themselves, their descendants from the
// child slots of the cache.
int DocumentIterator::CountChildren(std::string_view parent_id, bool recursive) const {
    int count = 0;
    for (const NoteNode& note : notes_) {
        if (note.parent_id != parent_id) {
            continue;
        }
        ++count;
        // An empty ID stands for the top level as a parent, so descending from a note without an
        // ID would count the whole tree.
        if (recursive && !note.id.empty()) {
            count += CountDescendants(note.id);
        }
    }
    return count;
}

int DocumentIterator::CountDescendants(std::string_view id) const {
    // Iterative; at most one visit per note and one for the start, so a
    // cycle ends.
    const int limit = GetNoteCount() + 1;
    int total = 0;
    int visits = 0;
    std::vector<std::string_view> pending{id};
    while (!pending.empty() && visits++ < limit) {
        const std::string_view parent = pending.back();
        pending.pop_back();
        const int n = tree_.ChildCount(parent);
        // Counted before the slots are read, so a child whose slot is missing still counts but is
        // not descended into. With B and C under A and D under B, the visits add 2, 0, 1 and 0,
        // which makes 3.
        total += n;
        for (int i = 0; i < n; ++i) {
            const std::string* child = tree_.FindChildKey(parent, i);
            if (!child) {
                DocTreeCache::LogMissingSlot(parent, i);
                continue;
            }
            const int index = tree_.GetIdxFromID(*child);
            if (index >= 0) {
                // The view refers to the note's own ID string, so the notes must not change during
                // the walk.
                pending.push_back(notes_[index].id);
            }
        }
    }
    return total;
}

std::string DocumentIterator::GetChildID(std::string_view parent_id, int position) const {
    const std::string* child = tree_.FindChildKey(parent_id, position);
    return child ? *child : std::string();
}

bool DocumentIterator::HasChildren(std::string_view id) const {
    const std::string* child = tree_.FindChildKey(id, 0);
    return child && !child->empty();
}

int DocumentIterator::GetNextSibling(int index) const {
    if (!IsValidIdx(index)) {
        return -1;
    }
    const NoteNode& note = notes_[index];
    return GetChildIdx(note.parent_id, note.position + 1);
}

int DocumentIterator::GetPrevSibling(int index) const {
    if (!IsValidIdx(index)) {
        return -1;
    }
    const NoteNode& note = notes_[index];
    return note.position > 0 ? GetChildIdx(note.parent_id, note.position - 1) : -1;
}

// Goes to the first child, or else climbs until a note on the way up has a next sibling. With
// top-level A and D, and B and C under A, C at position 1 finds no slot 2, so the walk climbs to A
// and returns D.
int DocumentIterator::GetNextNode(int index) const {
    if (!IsValidIdx(index)) {
        return -1;
    }
    const NoteNode* note = &notes_[index];
    if (tree_.ChildCount(note->id) > 0) {
        const int first = GetChildIdx(note->id, 0);
        // A first child that cannot be resolved does not end the walk; it goes on as if the note
        // had no children.
        if (first >= 0) {
            return first;
        }
    }
    const int limit = GetNoteCount();
    for (int step = 0; step <= limit; ++step) {
        const int next = note->position + 1;
        // The range check keeps the ordinary end of a child list from being logged as a missing
        // slot.
        if (next >= 0 && next < tree_.ChildCount(note->parent_id)) {
            const std::string* slot = tree_.FindChildKey(note->parent_id, next);
            if (!slot) {
                DocTreeCache::LogMissingSlot(note->parent_id, next);
            } else {
                const int sibling = tree_.GetIdxFromID(*slot);
                if (sibling >= 0) {
                    return sibling;
                }
            }
        }
        if (note->parent_id.empty()) {
            return -1;
        }
        const int parent = tree_.GetIdxFromID(note->parent_id);
        if (parent < 0) {
            return -1;
        }
        note = &notes_[parent];
    }
    return -1;
}

int DocumentIterator::GetPrevNode(int index) const {
    return tree_.PrevInTreeOrder(notes_, index);
}

int DocumentIterator::GetLastDescendant(int index) const {
    if (!IsValidIdx(index)) {
        return -1;
    }
    return tree_.LastInSubtree(notes_, index);
}

int DocumentIterator::GetFirstNode() const {
    return GetChildIdx("", 0);
}

int DocumentIterator::GetLastNode() const {
    const int n = tree_.ChildCount("");
    if (n < 1) {
        return -1;
    }
    const int last_top = GetChildIdx("", n - 1);
    return last_top < 0 ? -1 : tree_.LastInSubtree(notes_, last_top);
}

int DocumentIterator::GetNodeDepth(int index) const {
    if (!IsValidIdx(index)) {
        return -1;
    }
    const int limit = GetNoteCount();
    const NoteNode* note = &notes_[index];
    int depth = 0;
    // A cycle among 3 notes stops at depth 4; a result above the note count arises only from a
    // cycle.
    while (!note->parent_id.empty() && depth <= limit) {
        ++depth;
        const int parent = tree_.GetIdxFromID(note->parent_id);
        if (parent < 0) {
            break;
        }
        note = &notes_[parent];
    }
    return depth;
}

bool DocumentIterator::IsAncestor(int ancestor, int index) const {
    if (!IsValidIdx(ancestor) || !IsValidIdx(index)) {
        return false;
    }
    const std::string& id = notes_[ancestor].id;
    const int limit = GetNoteCount();
    int current = index;
    for (int step = 0; step <= limit && current >= 0; ++step) {
        const std::string& parent = notes_[current].parent_id;
        if (parent == id) {
            return true;
        }
        current = tree_.GetIdxFromID(parent);
    }
    return false;
}

// A valid note counts as its own sibling.
bool DocumentIterator::IsSibling(int a, int b) const {
    if (!IsValidIdx(a) || !IsValidIdx(b)) {
        return false;
    }
    return notes_[a].parent_id == notes_[b].parent_id;
}

const NoteNode* DocumentIterator::GetNodeByID(std::string_view id) const {
    const int index = tree_.GetIdxFromID(id);
    if (index < 0) {
        debug_log(2, "GetNodeByID: no note found with ID (%s)\n", std::string(id).c_str());
        return nullptr;
    }
    // Points into the notes vector, so it is good only until that vector changes.
    return &notes_[index];
}

int DocumentIterator::CountRecursiveIdx(int index) const {
    return tree_.CountRank(notes_, index);
}

int DocumentIterator::GetRecursiveIdx(int index) const {
    return tree_.RankOf(notes_, index);
}

int DocumentIterator::GetIdxFromRecursiveIdx(int rank) const {
    auto cached = tree_.recursive_to_note.find(rank);
    // A cached index is returned without a check against the tree, so the entries hold only while
    // the order and indexes of the notes stay the same.
    if (cached != tree_.recursive_to_note.end() && cached->second >= 0) {
        return cached->second;
    }
    const int index = FindByRecursiveIdx(rank);
    // The search caches the notes it steps to, but not its starting point; this stores rank 0 when
    // it was found without a step.
    if (index >= 0) {
        tree_.recursive_to_note[rank] = index;
        tree_.note_to_recursive[index] = rank;
    }
    return index;
}

int DocumentIterator::FindByRecursiveIdx(int rank) const {
    if (rank < 0) {
        return -1;
    }
    int i = 0;
    int note = -1;
    // Needs the map ordered by rank. With ranks 0, 4 and 9 cached and 6 wanted, this finds 9,
    // steps back to 4 and walks two notes, caching 5 and 6 on the way.
    auto above = tree_.recursive_to_note.upper_bound(rank);
    if (above != tree_.recursive_to_note.begin()) {
        --above;
        i = above->first;
        note = above->second;
    } else {
        note = GetChildIdx("", 0);
    }
    const int limit = GetNoteCount();
    // Throughout the loop, `note` is the note at rank `i`; a rank past the last note ends with -1
    // from GetNextNode.
    for (int steps = 0; i < rank; ++steps) {
        note = steps <= limit ? GetNextNode(note) : -1;
        if (note < 0) {
            debug_log(2, "Failed to find note with recidx=%d, last found note recidx=%d\n", rank,
                      i);
            return -1;
        }
        ++i;
        tree_.recursive_to_note[i] = note;
        tree_.note_to_recursive[note] = i;
    }
    return note;
}

bool DocumentIterator::IsValidIdx(int index) const {
    return index >= 0 && index < static_cast<int>(notes_.size());
}

int DocumentIterator::GetNoteCount() const {
    return static_cast<int>(notes_.size());
}
