/*
 * Keeps the notes' tree order in three arrays: order gives the note index at each rank, rank is
 * its inverse, and depth is stored by note index. For every note i, order[rank[i]] == i must hold.
 * Assign builds the arrays from scratch; each edit gets them through Mutable, changes order and
 * depth, and then renumbers the ranks it disturbed. A branch is a note and the run of deeper notes
 * right after it.
 */
#include "document/tree_order.h"

#include <algorithm>
#include <cassert>

bool TreeOrder::Assign(const std::vector<int>& order, const std::vector<int>& depths,
                       int note_count) {
    Clear();
    if (note_count < 0 || order.size() != static_cast<size_t>(note_count) ||
        depths.size() != order.size()) {
        return false;
    }
    // Filled aside and stored only at the end, so rejected input leaves the order cleared, not
    // half built.
    auto arrays = std::make_shared<TreeOrderArrays>();
    arrays->rank.assign(order.size(), -1);
    arrays->depth.assign(order.size(), -1);
    for (size_t r = 0; r < order.size(); ++r) {
        const auto index = static_cast<size_t>(order[r]);
        // A rank already set means a repeated index. As the sizes match, in-range indexes without
        // repeats cover every note exactly once.
        if (order[r] < 0 || order[r] >= note_count || arrays->rank[index] >= 0) {
            return false;
        }
        arrays->rank[index] = static_cast<int>(r);
        arrays->depth[index] = depths[r];
    }
    arrays->order = order;
    arrays_ = std::move(arrays);
    return true;
}

// Copies the arrays first when another owner shares them, so an edit never shows through in that
// owner's order.
TreeOrderArrays& TreeOrder::Mutable() {
    assert(arrays_);
    if (arrays_.use_count() > 1) {
        arrays_ = std::make_shared<TreeOrderArrays>(*arrays_);
    }
    return *arrays_;
}

// Returns the rank just past the branch. With depths 0, 1, 2, 1, 0 in rank order, the branch at
// rank 1 ends at 3 and the one at rank 0 ends at 4.
int TreeOrder::SubtreeEnd(const TreeOrderArrays& arrays, int rank) {
    const auto& order = arrays.order;
    const auto& depth = arrays.depth;
    assert(rank >= 0 && static_cast<size_t>(rank) < order.size());
    const int top = depth[static_cast<size_t>(order[static_cast<size_t>(rank)])];
    size_t end = static_cast<size_t>(rank) + 1;
    while (end < order.size() && depth[static_cast<size_t>(order[end])] > top) {
        ++end;
    }
    return static_cast<int>(end);
}

void TreeOrder::Renumber(TreeOrderArrays& arrays, int from, int to) {
    for (int r = from; r < to; ++r) {
        arrays.rank[static_cast<size_t>(arrays.order[static_cast<size_t>(r)])] = r;
    }
}

// The new note takes the next free index, so it must be the last in the caller's numbering.
// Inserting at rank 1 turns order 0, 1, 2 into 0, 3, 1, 2.
void TreeOrder::Insert(int rank, int depth) {
    assert(IsKept() && rank >= 0 && rank <= Size());
    TreeOrderArrays& a = Mutable();
    const int index = static_cast<int>(a.order.size());
    a.order.insert(a.order.begin() + rank, index);
    a.rank.push_back(rank);
    a.depth.push_back(depth);
    Renumber(a, rank + 1, static_cast<int>(a.order.size()));
}

// new_index maps each old index to its new one, negative for a removed note; the new indexes must
// fill 0 to kept - 1 without gaps or repeats. With order 2, 0, 1 and new_index 0, -1, 1 the order
// becomes 1, 0.
void TreeOrder::RemoveNotes(const std::vector<int>& new_index) {
    assert(IsKept() && new_index.size() == static_cast<size_t>(Size()));
    TreeOrderArrays& a = Mutable();
    size_t kept = 0;
    for (size_t r = 0; r < a.order.size(); ++r) {
        const int to = new_index[static_cast<size_t>(a.order[r])];
        if (to >= 0) {
            a.order[kept++] = to;
        }
    }
    a.order.resize(kept);
    // The depths move with their notes to the new indexes.
    std::vector<int> depth(kept, -1);
    for (size_t i = 0; i < new_index.size(); ++i) {
        if (new_index[i] >= 0) {
            depth[static_cast<size_t>(new_index[i])] = a.depth[i];
        }
    }
    a.depth = std::move(depth);
    a.rank.assign(kept, -1);
    Renumber(a, 0, static_cast<int>(kept));
}

// to_rank is where the branch starts after the move, counted with the branch taken out. In order
// 0, 1, 2, 3, 4, moving the two-note branch at rank 1 to rank 3 gives 0, 3, 4, 1, 2.
void TreeOrder::MoveBranch(int from_rank, int to_rank, int depth_delta) {
    assert(IsKept() && from_rank >= 0 && from_rank < Size());
    TreeOrderArrays& a = Mutable();
    // Measured before the depths change, since the end of the branch is found by comparing depths.
    const int end = SubtreeEnd(a, from_rank);
    const int length = end - from_rank;
    assert(to_rank >= 0 && to_rank <= static_cast<int>(a.order.size()) - length);
    for (int r = from_rank; r < end; ++r) {
        a.depth[static_cast<size_t>(a.order[static_cast<size_t>(r)])] += depth_delta;
    }
    // A rotation moves the run: forwards over the notes after it, or
    // backwards over those before it.
    const auto first = a.order.begin();
    if (to_rank > from_rank) {
        std::rotate(first + from_rank, first + end, first + to_rank + length);
        // Ranks outside the rotated span keep their notes, so only this span is renumbered.
        Renumber(a, from_rank, to_rank + length);
    } else if (to_rank < from_rank) {
        std::rotate(first + to_rank, first + from_rank, first + end);
        Renumber(a, to_rank, end);
    }
}
