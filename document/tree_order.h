#pragma once

// The depth-first order of a document's notes as plain arrays: rank -> note
// index, note index -> rank, and each note's depth (0 at the top level). A
// save or a walk reads it straight, without a child-slot lookup per note.
//
// An order is kept only for a whole tree (every note of the vector reached
// once from the top level) and then holds every note; otherwise nothing is
// kept. The document's tree edits keep it up to date in the same steps in
// which they change the child slots (Insert, RemoveNotes, MoveBranch, each
// linear in the note count and free of lookups); any other change of the
// maps drops it, and its next use builds it again from the child slots.
//
// In a kept order a note's subtree is the run of deeper notes right after
// it, so every edit of the tree is a splice of such runs.

#include <cstddef>
#include <memory>
#include <vector>

// The three arrays of an order. Notes outside the tree (only in an order a
// walk collects from a damaged tree) have rank and depth -1.
struct TreeOrderArrays {
    std::vector<int> order;  // rank -> note index
    std::vector<int> rank;   // note index -> rank
    std::vector<int> depth;  // note index -> depth
};

class TreeOrder {
  public:
    bool IsKept() const { return arrays_ != nullptr; }
    // The number of notes the order holds.
    int Size() const { return arrays_ ? static_cast<int>(arrays_->order.size()) : 0; }
    // Drops the order: nothing is kept.
    void Clear() { arrays_.reset(); }
    // Keeps `order` (note indexes in depth-first order) with each one's depth
    // when it holds each of the note_count notes exactly once; otherwise
    // drops the order. True when kept.
    bool Assign(const std::vector<int>& order, const std::vector<int>& depths, int note_count);

    // The arrays as they are now, shared: a later change of the order copies
    // them first, so a holder (a walk) keeps what it took. Only while kept.
    std::shared_ptr<const TreeOrderArrays> Share() const { return arrays_; }
    const std::vector<int>& Order() const { return arrays_->order; }
    int RankOf(int index) const { return arrays_->rank[static_cast<size_t>(index)]; }
    int DepthOf(int index) const { return arrays_->depth[static_cast<size_t>(index)]; }
    // The rank right after the subtree of the note at `rank`.
    int SubtreeEnd(int rank) const { return SubtreeEnd(*arrays_, rank); }
    static int SubtreeEnd(const TreeOrderArrays& arrays, int rank);

    // The note just appended to the vector (index Size()) enters at `rank`
    // with `depth`.
    void Insert(int rank, int depth);
    // Drops the notes whose new index is -1 and renumbers the others
    // (new_index: old note index -> new note index, for every note held).
    void RemoveNotes(const std::vector<int>& new_index);
    // Moves the subtree of the note at from_rank so that it starts at
    // to_rank, counted in the order without the subtree; its depths change
    // by depth_delta.
    void MoveBranch(int from_rank, int to_rank, int depth_delta);

  private:
    // The arrays to change: copied first while a holder shares them.
    TreeOrderArrays& Mutable();
    // rank for the notes at ranks [from, to).
    static void Renumber(TreeOrderArrays& arrays, int from, int to);

    // Null while nothing is kept. A document is used by one thread at a
    // time, and so are the walks over it that share these arrays.
    std::shared_ptr<TreeOrderArrays> arrays_;
};
