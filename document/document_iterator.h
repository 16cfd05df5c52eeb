#pragma once

// Navigation over one document's tree through its index maps: children by
// position, siblings, depth-first next and previous, depth, ancestry and the
// depth-first ("recursive") rank with its cache.
//
// An iterator is made on the stack for one task and reads the document it
// was given through the document's tree cache and note vector, so that it
// stands below NoteDocument, which navigates with it. It owns nothing and
// fills only the recursive-rank cache. Lookups by ID and child slot never
// scan the notes (only CountChildren does). Every walk up or down the tree
// is bounded by the note count, so a damaged document (a parent cycle, a
// note that is its own parent) cannot make it loop. Missing child slots are
// logged at level 2 ("GetChildIdx: failed to find child idx (%s, %d)\n")
// and end that branch.

#include <string>
#include <string_view>
#include <vector>

class DocTreeCache;
class NoteDocument;
class NoteNode;

class DocumentIterator {
  public:
    // Defined with NoteDocument (note_document.cpp): the document hands in
    // its tree cache and its notes.
    explicit DocumentIterator(const NoteDocument& doc);
    DocumentIterator(const DocTreeCache& tree, const std::vector<NoteNode>& notes)
        : tree_(tree), notes_(notes) {}
    virtual ~DocumentIterator() = default;
    DocumentIterator(const DocumentIterator&) = default;
    DocumentIterator& operator=(const DocumentIterator&) = delete;

    // The parent's number of children; 0 without an entry.
    int GetChildCount(std::string_view parent_id) const;
    // The note index of the child at `position`; -1 for a negative position
    // (silently) and for an empty slot (logged).
    int GetChildIdx(std::string_view parent_id, int position) const;
    // The notes whose parent ID is parent_id, by a scan of all notes; with
    // recursive also their descendants.
    int CountChildren(std::string_view parent_id, bool recursive) const;
    // All descendants, through the child slots.
    int CountDescendants(std::string_view id) const;
    // The child's ID; empty for an empty slot.
    std::string GetChildID(std::string_view parent_id, int position) const;
    bool HasChildren(std::string_view id) const;

    int GetNextSibling(int index) const;
    // -1 at position 0, without a message.
    int GetPrevSibling(int index) const;
    // Depth-first pre-order; -1 past the ends and for an invalid index.
    int GetNextNode(int index) const;
    int GetPrevNode(int index) const;
    // The last note of the note's subtree (the note itself without children).
    int GetLastDescendant(int index) const;
    // The first top-level note and the last note in depth-first order; -1 for
    // an empty document.
    int GetFirstNode() const;
    int GetLastNode() const;

    // Ancestors counted up the parent IDs; a parent ID naming no note counts
    // once and ends the walk. -1 for an invalid index.
    int GetNodeDepth(int index) const;
    // `ancestor` is a proper ancestor of `index`.
    bool IsAncestor(int ancestor, int index) const;
    // Same parent ID (two top-level notes are siblings).
    bool IsSibling(int a, int b) const;
    // Null (logged) when no note has the ID.
    const NoteNode* GetNodeByID(std::string_view id) const;

    // Note index -> recursive rank and back, cached in the document both ways.
    int GetRecursiveIdx(int index) const;
    int GetIdxFromRecursiveIdx(int rank) const;
    // Walks forward from the nearest cached rank at or below `rank`.
    int FindByRecursiveIdx(int rank) const;
    // The rank by walking backwards to a cached note or the beginning,
    // without caching it.
    int CountRecursiveIdx(int index) const;

  private:
    bool IsValidIdx(int index) const;
    int GetNoteCount() const;

    const DocTreeCache& tree_;
    const std::vector<NoteNode>& notes_;
};
