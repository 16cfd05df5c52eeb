/*
 * Answers questions about the note tree from lookup maps over a vector of notes: a note's index by
 * ID, the child in each slot of a parent, and the number of children. Ranks, the places of notes
 * in depth-first order, are derived from these by walking down the slots or by counting backwards,
 * and are cached both ways. The vector is passed in by the caller, so the maps must match it
 * before a walk starts. After an edit, the KeepOrderAfter methods adjust the kept order in place,
 * or clear it when their checks fail, and it is then collected anew when next needed.
 */
#include "document/doc_tree_cache.h"

#include <algorithm>
#include <cassert>

#include "document/note_node.h"
#include "foundation/debug_log.h"

uint64_t DocTreeCache::CalcIDHash(std::string_view text, uint64_t seed) {
    // Reads up to the first NUL, as for a C string. From a seed of 0, "ab" gives 97 * 53 + 98 =
    // 5239; longer texts wrap around, which is well defined for an unsigned type.
    uint64_t h = seed;
    for (char c : text) {
        if (c == '\0') {
            break;
        }
        // The cast keeps bytes above 127 from being added as negative numbers where char is
        // signed.
        h = h * 53 + static_cast<unsigned char>(c);
    }
    return h;
}

int DocTreeCache::GetIdxFromID(std::string_view id) const {
    // The empty ID stands for the top level, which is no note; PrevInTreeOrder relies on the -1 to
    // stop at the first note.
    if (id.empty()) {
        return -1;
    }
    auto it = id_map.find(id);
    return it == id_map.end() ? -1 : it->second;
}

int DocTreeCache::ChildCount(std::string_view parent_id) const {
    auto it = child_counts.find(parent_id);
    return it == child_counts.end() ? 0 : it->second;
}

// Fills or replaces one slot and reports the change even when the slot held this child already.
// The parent's child count is not touched here, so the caller keeps the two in step.
void DocTreeCache::SetChildKey(std::string_view parent_id, int position,
                               std::string_view child_id) {
    auto it = child_map.find(ChildKeyView{parent_id, position});
    if (it != child_map.end()) {
        it->second.assign(child_id);
    } else {
        child_map.emplace(MakeChildKey(parent_id, position), std::string(child_id));
    }
    OnSlotChanged();
}

void DocTreeCache::RemoveChildKey(std::string_view parent_id, int position) {
    auto it = child_map.find(ChildKeyView{parent_id, position});
    if (it != child_map.end()) {
        child_map.erase(it);
        OnSlotChanged();
    }
}

// The result points into the map, so it must not be used after the slot is removed or the maps are
// cleared.
const std::string* DocTreeCache::FindChildKey(std::string_view parent_id, int position) const {
    auto it = child_map.find(ChildKeyView{parent_id, position});
    return it == child_map.end() ? nullptr : &it->second;
}

// The maps and the kept order describe the same state of the tree, so they are emptied together;
// one left behind would answer with indexes of the former notes.
void DocTreeCache::ClearTreeMaps() {
    recursive_to_note.clear();
    note_to_recursive.clear();
    child_counts.clear();
    id_map.clear();
    child_map.clear();
    tree_order_.Clear();
}

// --- Walks over the child slots and the recursive ranks -----------------------

namespace {

bool valid_index(const std::vector<NoteNode>& notes, int index) {
    return index >= 0 && index < static_cast<int>(notes.size());
}

}  // namespace

void DocTreeCache::LogMissingSlot(std::string_view parent_id, int position) {
    debug_log(2, "GetChildIdx: failed to find child idx (%s, %d)\n", std::string(parent_id).c_str(),
              position);
}

int DocTreeCache::ChildIndex(std::string_view parent_id, int position) const {
    // A negative position is an ordinary miss and is not logged, unlike an empty slot.
    if (position < 0) {
        return -1;
    }
    const std::string* child = FindChildKey(parent_id, position);
    if (!child) {
        LogMissingSlot(parent_id, position);
        return -1;
    }
    return GetIdxFromID(*child);
}

// Follows the last child down until a note has no children; a childless note is its own answer.
// Gives -1 when a slot is empty, when an ID has no note, or when there are more steps than notes,
// which only a cycle can cause.
int DocTreeCache::LastInSubtree(const std::vector<NoteNode>& notes, int index) const {
    const int limit = static_cast<int>(notes.size());
    for (int step = 0; step <= limit && index >= 0; ++step) {
        assert(valid_index(notes, index));  // the ID map indexes the vector
        const NoteNode& note = notes[index];
        const int n = ChildCount(note.id);
        if (n <= 0) {
            return index;
        }
        const std::string* slot = FindChildKey(note.id, n - 1);
        if (!slot) {
            LogMissingSlot(note.id, n - 1);
            return -1;
        }
        index = GetIdxFromID(*slot);
    }
    return index < 0 ? index : -1;
}

// Goes one note back in depth-first order: from a first child to its parent, from other notes to
// the last note under the sibling before. If A holds A1 and A2 and B follows A, then B leads to
// A2, A2 to A1 and A1 to A. The result -1 means the start of the tree as well as a broken link.
int DocTreeCache::PrevInTreeOrder(const std::vector<NoteNode>& notes, int index) const {
    if (!valid_index(notes, index)) {
        return -1;
    }
    const NoteNode& note = notes[index];
    if (note.position <= 0) {
        return GetIdxFromID(note.parent_id);
    }
    const int before = ChildIndex(note.parent_id, note.position - 1);
    // A slot before the note that names the note itself would lead the walk back to where it
    // started.
    if (before < 0 || before == index) {
        return -1;
    }
    return LastInSubtree(notes, before);
}

void DocTreeCache::CollectDepthFirst(const std::vector<NoteNode>& notes, std::vector<int>& order,
                                     std::vector<int>* depths) const {
    // Iterative, so that no nesting depth can exhaust the stack; a note is
    // taken once, so that a cycle in a damaged file cannot loop. Like the
    // navigation, a parent's children end at the first empty slot.
    order.clear();
    if (depths) {
        depths->clear();
    }
    const int count = static_cast<int>(notes.size());
    order.reserve(static_cast<size_t>(count));
    std::vector<char> seen(static_cast<size_t>(count), 0);
    struct Frame {
        int note;  // -1 for the top level
        int next;
        int child_count;
    };
    std::vector<Frame> stack;
    stack.push_back({-1, 0, ChildCount("")});
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next >= top.child_count) {
            stack.pop_back();
            continue;
        }
        const std::string_view parent =
            top.note < 0 ? std::string_view() : std::string_view(notes[top.note].id);
        // The position advances before the push below, which can move the frames and leave `top`
        // dangling.
        const std::string* child = FindChildKey(parent, top.next++);
        const int index = child ? GetIdxFromID(*child) : -1;
        if (index < 0 || index >= count || seen[index]) {
            // An ID without a note, or a note taken already, ends this parent's children just as
            // an empty slot does; the siblings after it are left out of the order.
            top.next = top.child_count;
            continue;
        }
        seen[index] = 1;
        order.push_back(index);
        if (depths) {
            // The stack holds the top level's frame and one for each ancestor, so a top-level note
            // gets depth 0 and its child depth 1.
            depths->push_back(static_cast<int>(stack.size()) - 1);
        }
        stack.push_back({index, 0, ChildCount(notes[index].id)});
    }
}

// Counts the steps back to the start, or to a note with a cached rank: three steps to a note of
// rank 7 give 10. A broken link ends the count like the start does, so the result can equal
// another note's rank. In a cycle without cached ranks, the count stops at one more than the
// number of notes.
int DocTreeCache::CountRank(const std::vector<NoteNode>& notes, int index) const {
    if (!valid_index(notes, index)) {
        return -1;
    }
    const int limit = static_cast<int>(notes.size());
    int steps = 0;
    for (int current = index; steps <= limit;) {
        const int prev = PrevInTreeOrder(notes, current);
        if (prev < 0) {
            return steps;
        }
        ++steps;
        auto cached = note_to_recursive.find(prev);
        if (cached != note_to_recursive.end()) {
            return steps + cached->second;
        }
        current = prev;
    }
    return steps;
}

int DocTreeCache::RankOf(const std::vector<NoteNode>& notes, int index) const {
    if (!valid_index(notes, index)) {
        return -1;
    }
    auto cached = note_to_recursive.find(index);
    if (cached != note_to_recursive.end()) {
        return cached->second;
    }
    const int rank = CountRank(notes, index);
    // Fills both caches although the method is const, so calls on the same object must not run at
    // the same time.
    note_to_recursive[index] = rank;
    recursive_to_note[rank] = index;
    return rank;
}

void DocTreeCache::RebuildRecursiveMaps(const std::vector<NoteNode>& notes, int start) {
    const int count = static_cast<int>(notes.size());
    // A start above 0 only adds ranks for the notes from there on and trusts those cached already;
    // they must still hold. Any other start rebuilds both maps.
    if (start > 0) {
        for (int b = start; b < count; ++b) {
            RankOf(notes, b);  // caches both ways
        }
        return;
    }
    recursive_to_note.clear();
    note_to_recursive.clear();
    // A damaged tree keeps no order: its ranks come from the slots alone.
    std::vector<int> collected;
    // KeptOrder is asked only when an order is kept. Otherwise the walk goes into `collected`,
    // which can be used even if tree_order_ does not keep it.
    const TreeOrder* kept = OrderKeptFor(notes.size()) ? KeptOrder(notes) : nullptr;
    if (!kept) {
        CollectAndKeep(notes, collected, nullptr);
    }
    const std::vector<int>& order = kept ? kept->Order() : collected;
    note_to_recursive.reserve(order.size());
    for (size_t r = 0; r < order.size(); ++r) {
        // Ranks come in ascending order: each one goes to the end.
        recursive_to_note.emplace_hint(recursive_to_note.end(), static_cast<int>(r), order[r]);
        note_to_recursive.emplace(order[r], static_cast<int>(r));
    }
    // A shorter order means that the walk did not reach some notes, which still need ranks.
    if (order.size() != notes.size()) {
        RankNotesOutsideTree(notes);
    }
}

// --- The kept tree order ------------------------------------------------------

void DocTreeCache::CollectAndKeep(const std::vector<NoteNode>& notes, std::vector<int>& order,
                                  std::vector<int>* depths) const {
    // Assign needs the depths even when the caller does not ask for them.
    std::vector<int> own_depths;
    std::vector<int>& collected = depths ? *depths : own_depths;
    CollectDepthFirst(notes, order, &collected);
    tree_order_.Assign(order, collected, static_cast<int>(notes.size()));
}

void DocTreeCache::CollectKeptOrder(const std::vector<NoteNode>& notes, std::vector<int>& order,
                                    std::vector<int>* depths) const {
    const TreeOrder* kept = OrderKeptFor(notes.size()) ? KeptOrder(notes) : nullptr;
    if (!kept) {
        CollectAndKeep(notes, order, depths);
        return;
    }
    order = kept->Order();
    if (depths) {
        depths->resize(order.size());
        for (size_t r = 0; r < order.size(); ++r) {
            (*depths)[r] = kept->DepthOf(order[r]);
        }
    }
}

// Collects the order first if none is kept for this number of notes, and gives null if it still is
// not kept. The result is the member itself, so a later edit changes it under the caller.
const TreeOrder* DocTreeCache::KeptOrder(const std::vector<NoteNode>& notes) const {
    if (!OrderKeptFor(notes.size())) {
        std::vector<int> order;
        CollectAndKeep(notes, order, nullptr);
        return tree_order_.IsKept() ? &tree_order_ : nullptr;
    }
#ifndef NDEBUG
    // The edits' bookkeeping against the child slots: both must agree.
    std::vector<int> order;
    std::vector<int> depths;
    // This walks the whole tree, so in debug builds each call with a kept order costs as much as
    // collecting it.
    CollectDepthFirst(notes, order, &depths);
    assert(order == tree_order_.Order());
    for (size_t r = 0; r < order.size(); ++r) {
        assert(depths[r] == tree_order_.DepthOf(order[r]));
    }
#endif
    return &tree_order_;
}

// Finds the rank that belongs to a slot, using the new slots but the order from before the edit:
// just after the parent for position 0, otherwise after the whole subtree of the sibling before.
// The skip_size ranks from skip_from are a branch on the move, and the result is counted as if it
// were already taken out. Gives -1 when the parent or sibling is unknown or lies in that branch.
int DocTreeCache::RankForSlot(const std::vector<NoteNode>& notes, std::string_view parent_id,
                              int position, int skip_from, int skip_size) const {
    const int count = static_cast<int>(notes.size());
    const auto skipped = [&](int rank) {
        return rank >= skip_from && rank < skip_from + skip_size;
    };
    // A place between two notes of the order, counted without the run.
    const auto without_run = [&](int boundary) {
        // With a run of 3 from rank 4, boundary 9 becomes 6, boundary 5 becomes 4 and boundary 2
        // stays 2.
        return boundary - std::clamp(boundary - skip_from, 0, skip_size);
    };
    if (position == 0) {
        if (parent_id.empty()) {
            return 0;
        }
        const int parent = GetIdxFromID(parent_id);
        if (parent < 0 || parent >= count || skipped(tree_order_.RankOf(parent))) {
            return -1;
        }
        return without_run(tree_order_.RankOf(parent) + 1);
    }
    const std::string* slot = FindChildKey(parent_id, position - 1);
    const int before = slot ? GetIdxFromID(*slot) : -1;
    if (before < 0 || before >= count || skipped(tree_order_.RankOf(before))) {
        return -1;
    }
    return without_run(tree_order_.SubtreeEnd(tree_order_.RankOf(before)));
}

void DocTreeCache::KeepOrderAfterInsert(const std::vector<NoteNode>& notes, int index) {
    const int count = static_cast<int>(notes.size());
    // The kept order still describes one note fewer, so only a note appended to the vector fits:
    // the indexes of the others are unchanged.
    if (index != count - 1 || !OrderKeptFor(notes.size() - 1) ||
        GetIdxFromID(notes[index].id) != index) {
        tree_order_.Clear();
        return;
    }
    const NoteNode& note = notes[index];
    int depth = 0;
    if (!note.parent_id.empty()) {
        const int parent = GetIdxFromID(note.parent_id);
        // The parent must be an earlier note, since the kept order does not know the new one yet.
        if (parent < 0 || parent >= index) {
            tree_order_.Clear();
            return;
        }
        depth = tree_order_.DepthOf(parent) + 1;
    }
    const int rank = RankForSlot(notes, note.parent_id, note.position, 0, 0);
    if (rank < 0) {
        tree_order_.Clear();
        return;
    }
    tree_order_.Insert(rank, depth);
}

void DocTreeCache::KeepOrderAfterRemove(const std::vector<int>& new_index, int top,
                                        int branch_size) {
    // new_index has one entry for each note before the removal, negative for those that went, so
    // its size is compared with the kept order.
    if (!OrderKeptFor(new_index.size()) || top < 0 || top >= static_cast<int>(new_index.size())) {
        tree_order_.Clear();
        return;
    }
    // The notes that went must be the top's subtree, the run after it.
    const int from = tree_order_.RankOf(top);
    const int end = tree_order_.SubtreeEnd(from);
    // For a top at rank 4 whose subtree ends at 7, branch_size must be 3 and the notes at ranks 4,
    // 5 and 6 must all have gone.
    bool run = end - from == branch_size;
    for (int r = from; run && r < end; ++r) {
        run = new_index[static_cast<size_t>(tree_order_.Order()[static_cast<size_t>(r)])] < 0;
    }
    if (!run) {
        tree_order_.Clear();
        return;
    }
    tree_order_.RemoveNotes(new_index);
}

void DocTreeCache::KeepOrderAfterMove(const std::vector<NoteNode>& notes, int index) {
    if (!OrderKeptFor(notes.size()) || index < 0 || index >= static_cast<int>(notes.size())) {
        tree_order_.Clear();
        return;
    }
    const NoteNode& note = notes[index];
    // The note already names its new parent, while the kept order still has the branch in its old
    // place; from and size describe that old run.
    const int from = tree_order_.RankOf(index);
    const int size = tree_order_.SubtreeEnd(from) - from;
    int depth = 0;
    if (!note.parent_id.empty()) {
        const int parent = GetIdxFromID(note.parent_id);
        if (parent < 0) {
            tree_order_.Clear();
            return;
        }
        depth = tree_order_.DepthOf(parent) + 1;
    }
    const int to = RankForSlot(notes, note.parent_id, note.position, from, size);
    if (to < 0) {
        tree_order_.Clear();
        return;
    }
    // The whole branch shifts by the same depth: a note at depth 3 moved under a top-level note
    // gets 1 - 3 = -2.
    tree_order_.MoveBranch(from, to, depth - tree_order_.DepthOf(index));
}

void DocTreeCache::RankNotesOutsideTree(const std::vector<NoteNode>& notes) {
    // Notes outside the tree (a parent that names no note, a gap among the
    // positions): rank them as the backward navigation would and report the
    // rank they share with a tree note; the tree note keeps it.
    const int count = static_cast<int>(notes.size());
    for (int b = 0; b < count; ++b) {
        if (note_to_recursive.count(b)) {
            continue;
        }
        const int r = CountRank(notes, b);
        // Between two notes outside the tree, the one with the lower index keeps the rank.
        auto held = recursive_to_note.find(r);
        if (held != recursive_to_note.end() && held->second != b) {
            const NoteNode& e = notes[held->second];
            debug_log(4,
                      "Recursive index %d is duplicated:\n\tNote1='%s' [%s]\n\tNote2='%s' "
                      "[%s])\n",
                      r, e.id.c_str(), e.title.c_str(), notes[b].id.c_str(),
                      notes[b].title.c_str());
            // This note stays out of both maps, so a later count that comes through it goes on to
            // the note before it.
            continue;
        }
        recursive_to_note[r] = b;
        note_to_recursive[b] = r;
    }
}
