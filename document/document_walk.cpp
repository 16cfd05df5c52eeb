/*
 * Picks notes out of a document's tree and hands out their indices one at a time, in either
 * direction. Next and Prev share Move, which spends a step budget, finds the first place with
 * GetFirst or GetLast, goes on with Step, and turns a place outside the selection into -1. Step
 * also does the wrapping and remembers it in wrapped_. Branch and descendant tests and the depth
 * queries use a lazily built index in which a subtree is a run of consecutive ranks. Init must
 * come first, since a walk without a document yields nothing. List walks count in list positions,
 * not note indices.
 */
#include "document/document_walk.h"

#include <algorithm>
#include <cassert>

#include "document/document_iterator.h"
#include "document/note_document.h"
#include "foundation/debug_log.h"

void DocumentWalk::Init(NoteDocument* doc, const std::vector<std::string>* ids, int type, int start,
                        bool wrap) {
    // Clears the index, step count, wrap state and cached depth of an earlier use, all of which
    // belong to the old start note.
    Reset();
    type_ = type;
    if (type == kWalkList) {
        if (ids) {
            ids_ = *ids;
        }
        start_ = ids_.empty() ? -1 : 0;
    } else if (start >= 0) {
        start_ = start;
    } else {
        start_ = doc ? DocumentIterator(*doc).GetFirstNode() : -1;
    }
    wrap_ = wrap;
    doc_ = doc;
}

void DocumentWalk::Reset() {
    *this = DocumentWalk();
}

void DocumentWalk::Rewind() {
    current_ = -1;
    wrapped_ = false;
    steps_ = 0;
    index_.reset();
}

// Dereferences doc_ unchecked, so callers test it first. The returned reference lasts until index_
// is replaced or dropped.
const DocumentWalk::TreeIndex& DocumentWalk::Index() const {
    const size_t count = static_cast<size_t>(doc_->GetNoteCount());
    // The note count is the test for a stale index. Adding or removing a note changes it and
    // forces a rebuild; moving a note does not, so the index must then be dropped with Rewind or
    // Init.
    if (index_ && index_->arrays->rank.size() == count) {
        return *index_;
    }
    auto index = std::make_shared<TreeIndex>();
    if (const TreeOrder* kept = doc_->GetTreeOrder()) {
        // The document keeps the order of its whole tree: shared as it is.
        index->arrays = kept->Share();
        if (doc_->IsValidIdx(start_)) {
            // SubtreeEnd gives the rank just past the subtree, while branch_end is the last rank
            // inside it, hence the - 1.
            index->branch_end = kept->SubtreeEnd(kept->RankOf(start_)) - 1;
        }
        index_ = std::move(index);
        return *index_;
    }
    auto arrays = std::make_shared<TreeOrderArrays>();
    // Notes that CollectTreeOrder does not reach keep -1 in both arrays, which DepthOf and
    // BelowStart take as the sign to ask the iterator instead.
    arrays->rank.assign(count, -1);
    arrays->depth.assign(count, -1);
    std::vector<int> depths;
    doc_->CollectTreeOrder(arrays->order, &depths);
    const std::vector<int>& order = arrays->order;
    assert(depths.size() == order.size() && order.size() <= count);
    for (size_t r = 0; r < order.size(); ++r) {
        arrays->rank[order[r]] = static_cast<int>(r);
        arrays->depth[order[r]] = depths[r];
    }
    // A subtree is the run of deeper notes after its top.
    if (doc_->IsValidIdx(start_) && arrays->rank[start_] >= 0) {
        // With depths 0, 1, 2, 1, 0 and the start note at rank 1, end moves to rank 2 and stops
        // there, because rank 3 has depth 1, which is not deeper than the top. A start note
        // without children gives its own rank.
        size_t end = static_cast<size_t>(arrays->rank[start_]);
        const int top_depth = depths[end];
        while (end + 1 < order.size() && depths[end + 1] > top_depth) {
            ++end;
        }
        index->branch_end = static_cast<int>(end);
    }
    index->arrays = std::move(arrays);
    index_ = std::move(index);
    return *index_;
}

int DocumentWalk::GetTreeRank(int index) const {
    if (!doc_ || !doc_->IsValidIdx(index)) {
        return -1;
    }
    return Index().arrays->rank[index];
}

int DocumentWalk::DepthOf(int index) const {
    if (!doc_->IsValidIdx(index)) {
        return -1;
    }
    const int depth = Index().arrays->depth[index];
    return depth >= 0 ? depth : DocumentIterator(*doc_).GetNodeDepth(index);
}

// The caller must pass a valid index, since it is used as a subscript without a check; Contains
// tests it beforehand.
bool DocumentWalk::BelowStart(int index) const {
    if (!doc_->IsValidIdx(start_)) {
        return false;
    }
    const TreeIndex& t = Index();
    const int top = t.arrays->rank[start_];
    const int rank = t.arrays->rank[index];
    if (top >= 0 && rank >= 0) {
        // The start note itself is excluded. With top 1 and branch_end 2, rank 2 is below the
        // start, while ranks 1 and 3 are not.
        return rank > top && rank <= t.branch_end;
    }
    // Outside the tree order (a damaged document): follow the parent IDs.
    return DocumentIterator(*doc_).IsAncestor(start_, index);
}

bool DocumentWalk::WithinStepBudget() {
    // A walk yields each note at most once per lap (two laps when wrapping),
    // plus the step that ends it.
    const int size = type_ == kWalkList ? static_cast<int>(ids_.size()) : doc_->GetNoteCount();
    // Three notes allow 4 steps, three to yield them and one to find the end; with wrapping the
    // limit is 8.
    const int limit = (size + 1) * (wrap_ ? 2 : 1);
    return steps_++ < limit;
}

int DocumentWalk::ListNote(int pos) const {
    if (pos < 0 || pos >= static_cast<int>(ids_.size())) {
        return -1;
    }
    return doc_->GetIdxFromID(ids_[pos]);
}

int DocumentWalk::Next() {
    return Move(Direction::kForward);
}

int DocumentWalk::Prev() {
    return Move(Direction::kBackward);
}

int DocumentWalk::Move(Direction direction) {
    // The order matters: the budget check reads the note count through doc_, which IsValid has
    // just shown to be set.
    if (!IsValid() || !WithinStepBudget()) {
        return -1;
    }
    // A negative current_ means the walk has not begun or has run off its end, so this step enters
    // the selection from the side that suits the direction.
    if (current_ < 0) {
        current_ = direction == Direction::kForward ? GetFirst() : GetLast();
    } else {
        current_ = Step(current_, direction);
    }
    if (type_ == kWalkList) {
        // A -1 here can also mean an ID that names no note. current_ still holds the list position
        // then, and the next call goes on from it.
        return ListNote(current_);
    }
    // Step may land on a note just outside the selection, such as the one following a branch; this
    // test turns it into the end of the walk.
    return Contains(current_) ? current_ : -1;
}

int DocumentWalk::GetFirst() const {
    if (!IsValid()) {
        return -1;
    }
    DocumentIterator it(*doc_);
    switch (type_) {
        case kWalkAll:
            return doc_->IsEmpty() ? -1 : start_;
        case kWalkBranch:
        case kWalkNode:
            return start_;
        case kWalkChildren:
        case kWalkDescendants:
            return doc_->IsValidIdx(start_) ? it.GetChildIdx(doc_->notes[start_].id, 0) : -1;
        case kWalkMarked:
            // A marked walk searches from the end of the document and pays no heed to start_.
            return SkipUnmarked(it, it.GetFirstNode(), Direction::kForward);
        case kWalkList:
            return ids_.empty() ? -1 : 0;
        default:
            return -1;
    }
}

int DocumentWalk::GetLast() const {
    if (!IsValid()) {
        return -1;
    }
    DocumentIterator it(*doc_);
    switch (type_) {
        case kWalkAll:
            // Going backwards also begins at the start note. In the order A, B, C with start A and
            // wrap set, Prev yields A, C, B and then -1.
            return doc_->IsEmpty() ? -1 : start_;
        case kWalkNode:
            return start_;
        case kWalkBranch:
            return doc_->IsValidIdx(start_) ? it.GetLastDescendant(start_) : -1;
        case kWalkDescendants: {
            if (!doc_->IsValidIdx(start_)) {
                return -1;
            }
            const int last = it.GetLastDescendant(start_);
            // GetLastDescendant answers with the start note when nothing lies below it, and that
            // note is not one of its own descendants.
            return last == start_ ? -1 : last;
        }
        case kWalkChildren: {
            if (!doc_->IsValidIdx(start_)) {
                return -1;
            }
            const std::string& id = doc_->notes[start_].id;
            const int n = it.CountChildren(id, false);
            return n < 1 ? -1 : it.GetChildIdx(id, n - 1);
        }
        case kWalkMarked:
            return SkipUnmarked(it, it.GetLastNode(), Direction::kBackward);
        case kWalkList:
            return ids_.empty() ? -1 : static_cast<int>(ids_.size()) - 1;
        default:
            return -1;
    }
}

// Works from the given place and leaves current_ and the step budget alone. The result can lie
// outside the selection, so a caller that steps this way must test it with Contains. In a wrapping
// walk it may use up the one wrap that Next and Prev share.
int DocumentWalk::GetNextAfter(int current) {
    return Step(current, Direction::kForward);
}

int DocumentWalk::GetPrevBefore(int current) {
    return Step(current, Direction::kBackward);
}

int DocumentWalk::Neighbour(const DocumentIterator& it, int index, Direction direction) {
    return direction == Direction::kForward ? it.GetNextNode(index) : it.GetPrevNode(index);
}

// Expects a negative or valid index, as it reads the note before moving.
int DocumentWalk::SkipUnmarked(const DocumentIterator& it, int index, Direction direction) const {
    // Bounded by the note count, so a damaged tree cannot cycle forever.
    for (int step = 0; index >= 0 && !doc_->notes[index].marked; ++step) {
        index = step < doc_->GetNoteCount() ? Neighbour(it, index, direction) : -1;
    }
    return index;
}

int DocumentWalk::Step(int current, Direction direction) {
    if (!IsValid()) {
        return -1;
    }
    const bool forward = direction == Direction::kForward;
    DocumentIterator it(*doc_);
    switch (type_) {
        case kWalkList:
            if (forward) {
                return current + 1 < static_cast<int>(ids_.size()) ? current + 1 : -1;
            }
            return current > 0 ? current - 1 : -1;
        case kWalkMarked:
            // Moves one note before searching, because SkipUnmarked accepts the note it is given
            // and would otherwise return the current one again. Like list and children walks, this
            // returns before the wrapping code, so wrap_ has no effect on the steps.
            return SkipUnmarked(it, Neighbour(it, current, direction), direction);
        case kWalkChildren:
            return forward ? it.GetNextSibling(current) : it.GetPrevSibling(current);
        default:
            break;
    }
    const int neighbour = Neighbour(it, current, direction);
    if (Contains(neighbour)) {
        // In a wrapping walk, meeting the start note again means that the lap is complete.
        return wrap_ && neighbour == start_ ? -1 : neighbour;
    }
    if (!wrap_ || wrapped_) {
        return neighbour;
    }
    // Wrapping forwards from the document's first note would only repeat the
    // walk; backwards the walk always wraps once.
    if (forward && start_ == it.GetFirstNode()) {
        return neighbour;
    }
    // Set before the jump so that a second run off the end stops the walk. In the order A, B, C
    // with start B, going forwards yields B, C, then wraps to A, and the next neighbour B ends it.
    wrapped_ = true;
    const int far_end = forward ? it.GetFirstNode() : it.GetLastNode();
    return far_end == start_ ? -1 : far_end;
}

bool DocumentWalk::Contains(int index) const {
    if (!IsValid()) {
        return false;
    }
    // Must come before the note index check, because the argument is a list position here.
    if (type_ == kWalkList) {
        return index >= 0 && index < static_cast<int>(ids_.size());
    }
    if (!doc_->IsValidIdx(index)) {
        return false;
    }
    switch (type_) {
        case kWalkNode:
            return index == start_;
        case kWalkChildren:
            // A child of the start note (not merely a note one level deeper).
            return doc_->IsValidIdx(start_) &&
                   doc_->notes[index].parent_id == doc_->notes[start_].id;
        case kWalkBranch:
            return index == start_ || BelowStart(index);
        case kWalkDescendants:
            return BelowStart(index);
        default:
            return true;
    }
}

int DocumentWalk::GetCount() const {
    if (!IsValid()) {
        return -1;
    }
    DocumentIterator it(*doc_);
    const bool has_start = doc_->IsValidIdx(start_);
    switch (type_) {
        case kWalkAll:
            return doc_->GetNoteCount();
        case kWalkNode:
            return 1;
        case kWalkList:
            return static_cast<int>(ids_.size());
        case kWalkBranch:
            // The added one is the start note, which belongs to its branch but is missing from the
            // count of descendants.
            return has_start ? it.CountDescendants(doc_->notes[start_].id) + 1 : -1;
        case kWalkDescendants:
            return has_start ? it.CountDescendants(doc_->notes[start_].id) : -1;
        case kWalkChildren:
            return has_start ? it.GetChildCount(doc_->notes[start_].id) : -1;
        case kWalkMarked:
            return static_cast<int>(std::count_if(doc_->notes.begin(), doc_->notes.end(),
                                                  [](const NoteNode& n) { return n.marked; }));
        default:
            return -1;
    }
}

int DocumentWalk::GetStartDepth() const {
    if (type_ == kWalkList) {
        return 0;
    }
    // A negative value means not yet known, so a start note without a depth is looked up again on
    // each call.
    if (start_depth_ < 0 && doc_) {
        start_depth_ = DepthOf(start_);
    }
    return start_depth_;
}

int DocumentWalk::GetRelativeDepth(int index) const {
    if (type_ == kWalkList) {
        return 0;
    }
    if (!doc_) {
        return -1;
    }
    // The start note of a walk that starts at one is at depth 0 within it;
    // a single note's walk needs no pass over the whole tree for that.
    if (index == start_ && type_ != kWalkAll && type_ != kWalkDescendants &&
        doc_->IsValidIdx(index)) {
        return 0;
    }
    const int depth = DepthOf(index);
    if (type_ == kWalkAll) {
        return depth;
    }
    // Compares depths without testing membership: a note in another branch can get a depth of 0 or
    // more. With the start at depth 2, a note at depth 3 gives 1, or 0 in a descendants walk, and
    // a note at depth 1 gives -1.
    int relative = depth - GetStartDepth();
    if (type_ == kWalkDescendants) {
        --relative;
    }
    return relative < 0 ? -1 : relative;
}

void DocumentWalk::SetCurrent(int index) {
    if (type_ != kWalkList) {
        // Taken unchecked; a negative index makes the following Next or Prev enter the selection
        // afresh. Neither the step count nor the wrap state is reset.
        current_ = index;
        return;
    }
    if (!doc_ || !doc_->IsValidIdx(index)) {
        return;
    }
    auto it = std::find(ids_.begin(), ids_.end(), doc_->notes[index].id);
    // An ID missing from the list leaves the position as it was.
    if (it != ids_.end()) {
        current_ = static_cast<int>(it - ids_.begin());
    }
}

const char* DocumentWalk::GetTypeName(int type) {
    switch (type) {
        case kWalkAll:
            return "All";
        case kWalkBranch:
            return "Branch";
        case kWalkNode:
            return "Node";
        case kWalkMarked:
            return "Marked";
        case kWalkChildren:
            return "Children";
        case kWalkDescendants:
            return "Descendants";
        case kWalkList:
            return "List";
        default:
            return "(unknown)";
    }
}

bool NoteWithinWalk(const DocumentWalk& walk, const std::string& note_id) {
    const NoteDocument* doc = walk.GetDocument();
    // A walk without a document takes the same path as an unknown ID. A list walk therefore also
    // needs the ID to name a note in the document, not just to stand in the list.
    const int index = doc ? doc->GetIdxFromID(note_id) : -1;
    if (index < 0) {
        debug_log(3, "NoteWithinWalk: note [%s] not found!\n", note_id.c_str());
        return false;
    }
    // A list walk's Contains takes list positions: look the ID up instead.
    if (walk.GetType() == kWalkList) {
        const auto& ids = walk.GetIDs();
        return std::find(ids.begin(), ids.end(), note_id) != ids.end();
    }
    return walk.Contains(index);
}
