#pragma once

// A selection of notes of one document, yielded one by one in depth-first
// order, forwards (Next) or backwards (Prev): the whole document, a branch,
// one note, the marked notes, the children or the descendants of a note, or
// a list of note IDs. Writers take a walk as input and ask it whether a note
// belongs to the selection (Contains, NoteWithinWalk).
//
// A walk is a copyable value; a copy walks on from the same place. It does
// not own the document, which must outlive it and must not change its tree
// while it is walked. With wrap set, a walk that leaves its selection goes on
// from the other end of the document until it comes back to its start note.
// Every walk ends: after as many steps as the document has notes (twice, when
// wrapping) it answers -1 even in a damaged tree.
//
// Membership and depths come from one depth-first pass over the tree, made
// on first use and kept until Init, Reset or Rewind, so a whole walk costs
// time linear in the note count however deep the tree is.

#include <memory>
#include <string>
#include <vector>

#include "document/tree_order.h"

class DocumentIterator;
class NoteDocument;

enum WalkType : int {
    kWalkNone = -1,
    kWalkAll = 1,
    kWalkBranch = 2,
    kWalkNode = 3,
    kWalkMarked = 4,
    kWalkChildren = 5,
    kWalkDescendants = 6,
    kWalkList = 7,
};

class DocumentWalk {
  public:
    DocumentWalk() = default;

    // Sets the walk up. For kWalkList the IDs are copied and the start is 0
    // (-1 for an empty list); for the other kinds a negative start means the
    // first top-level note.
    void Init(NoteDocument* doc, const std::vector<std::string>* ids, int type, int start,
              bool wrap);
    // Back to the state of a new walk.
    void Reset();
    // The next Next or Prev begins again.
    void Rewind();
    bool IsValid() const { return doc_ && type_ != kWalkNone; }

    // The next / previous selected note index; -1 at the end. For a list
    // walk, the index of the note whose ID stands at the new position (-1
    // for an ID that names no note).
    int Next();
    int Prev();
    // The steps behind Next and Prev; a note index, for a list a position.
    int GetFirst() const;
    int GetLast() const;
    int GetNextAfter(int current);
    int GetPrevBefore(int current);

    // Whether a note index (for a list: a position) belongs to the walk.
    bool Contains(int index) const;
    // The number of selected notes; -1 for an unknown kind (and for Branch,
    // Children and Descendants without a start note).
    int GetCount() const;
    // The start note's depth (cached); 0 for a list.
    int GetStartDepth() const;
    // The depth of a note within the walk: 0 for a list, the note's own depth
    // for All, else its depth below the start note's (one less for
    // Descendants); -1 when the note is above the start note.
    int GetRelativeDepth(int index) const;
    // Makes the note current (for a list: the first position naming it).
    void SetCurrent(int index);

    // Every note the tree reaches, in depth-first order from the top level:
    // the pass behind Contains and the depths (made on first use). A writer
    // of a whole document takes its notes from here instead of stepping.
    const std::vector<int>& GetTreeOrder() const { return Index().arrays->order; }
    // The note's place in GetTreeOrder; -1 for a note the tree does not reach.
    int GetTreeRank(int index) const;

    static const char* GetTypeName(int type);

    NoteDocument* GetDocument() const { return doc_; }
    int GetType() const { return type_; }
    int GetStart() const { return start_; }
    int GetCurrent() const { return current_; }
    bool GetWrap() const { return wrap_; }
    const std::vector<std::string>& GetIDs() const { return ids_; }

  private:
    enum class Direction { kForward, kBackward };

    struct TreeIndex {
        // Order, ranks and depths (-1 outside the tree): the document's kept
        // arrays, shared, or ones collected for a tree that is not whole.
        std::shared_ptr<const TreeOrderArrays> arrays;
        int branch_end = -1;  // the last rank of the start note's subtree
    };

    const TreeIndex& Index() const;
    int DepthOf(int index) const;
    // `index` is a proper descendant of the start note.
    bool BelowStart(int index) const;
    // The note index at list position `pos`, -1 when none.
    int ListNote(int pos) const;
    // Whether the step budget allows one more step.
    bool WithinStepBudget();
    // Next or Prev: the first step, or one step on from the current place.
    int Move(Direction direction);
    // One step from `current` (a note index, for a list a position) in the
    // given direction: GetNextAfter forwards, GetPrevBefore backwards.
    int Step(int current, Direction direction);
    // The next or previous note in depth-first order.
    static int Neighbour(const DocumentIterator& it, int index, Direction direction);
    // `index` itself when it is marked, else the first marked note met by
    // stepping on from it; -1 when none.
    int SkipUnmarked(const DocumentIterator& it, int index, Direction direction) const;

    NoteDocument* doc_ = nullptr;
    int type_ = kWalkNone;
    int start_ = -1;
    int current_ = -1;
    bool wrap_ = false;
    bool wrapped_ = false;
    mutable int start_depth_ = -1;
    mutable std::shared_ptr<const TreeIndex> index_;  // shared by copies
    std::vector<std::string> ids_;
    int steps_ = 0;  // since the last Init or Rewind
};

// The ID names a note that the walk contains. An unknown ID is logged at
// level 3 and gives false.
bool NoteWithinWalk(const DocumentWalk& walk, const std::string& note_id);
