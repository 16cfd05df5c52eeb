// NoteDocument: tree edits (insert, append, delete, move, ID changes). Each
// keeps the note vector, the index maps and the sibling positions in step and
// tells a database format of every change.

#include <string>
#include <vector>

#include "document/document_iterator.h"
#include "document/note_document.h"
#include "document/task_list.h"
#include "foundation/debug_log.h"
#include "foundation/stopwatch.h"
#include "foundation/timestamp.h"

namespace {

int64_t now_seconds() {
    return Timestamp::Now().GetTime();
}

}  // namespace

// Moves one child key from slot to slot and sets the child's position to match, leaving
// child_counts alone. A negative result means either an empty slot or an ID in the slot that no
// note carries; in the second case the key has still moved. Callers loop over neighbours and stop
// at the first negative result. The slot "to" has to be free already, so they walk away from the
// gap they are filling or towards the one they are opening.
int NoteDocument::ShiftChild(const std::string& parent_id, int from, int to) {
    const std::string* slot = FindChildKey(parent_id, from);
    if (!slot) {
        LogMissingSlot(parent_id, from);
        return -1;
    }
    // Copied because the slot pointer may not outlive RemoveChildKey.
    std::string child = *slot;
    const int index = GetIdxFromID(child);
    RemoveChildKey(parent_id, from);
    if (index >= 0) {
        notes[index].position = to;
    }
    SetChildKey(parent_id, to, child);
    return index;
}

bool NoteDocument::IsSelfOrAncestor(int ancestor, int index) const {
    return ancestor == index || DocumentIterator(*this).IsAncestor(ancestor, index);
}

// Draws IDs until one is free both in id_map and, with a database format, in the database. After
// kMaxIdAttempts draws the last one is returned even if taken, so callers still have to handle a
// clash, as InsertNewNote does.
std::string NoteDocument::NewNoteID() {
    FormatIO_DynamicBase* dyn = GetDynamicFormat();
    NoteNode probe;
    for (int attempt = 1;; ++attempt) {
        probe.id = GenerateID();
        bool taken = id_map.count(probe.id) != 0;
        if (!taken && dyn) {
            taken = dyn->HasNote(probe);
        }
        if (!taken || attempt >= kMaxIdAttempts) {
            return probe.id;
        }
    }
}

// Fills order with note indexes in preorder, the top first and each parent before its children. A
// top A with children B and C, where B has a child D, gives A, B, D, C. DeleteNode relies on this
// by walking the result backwards. An invalid index leaves order empty.
void NoteDocument::CollectBranchOrder(int index, std::vector<int>& order) const {
    order.clear();
    if (!IsValidIdx(index)) {
        return;
    }
    // Iterative with an explicit stack, so nesting depth cannot exhaust the
    // thread's stack; each note is taken once, so a cycle cannot loop.
    std::vector<char> seen(notes.size(), 0);
    // One level of the walk: the note, the next child position to visit and the child count read
    // when the note was pushed.
    struct Frame {
        int note;
        int next;
        int child_count;
    };
    std::vector<Frame> stack;
    seen[index] = 1;
    order.push_back(index);
    stack.push_back({index, 0, ChildCount(notes[index].id)});
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next >= top.child_count) {
            stack.pop_back();
            continue;
        }
        const std::string& parent = notes[top.note].id;
        // The position is advanced before anything is pushed, because the push_back below may
        // reallocate the stack and leave top dangling. It also means that a missing slot or a
        // repeated child is stepped over rather than tried again.
        const int position = top.next++;
        const std::string* slot = FindChildKey(parent, position);
        if (!slot) {
            LogMissingSlot(parent, position);
            continue;
        }
        const int child = GetIdxFromID(*slot);
        if (child < 0 || seen[child]) {
            continue;
        }
        seen[child] = 1;
        order.push_back(child);
        stack.push_back({child, 0, ChildCount(notes[child].id)});
    }
}

int NoteDocument::InsertNote(const std::string& parent_id, int position, bool update_maps,
                             bool notify) {
    // An empty ID asks InsertNewNote to generate one.
    return InsertNewNote(parent_id, position, std::string(), update_maps, notify);
}

int NoteDocument::InsertNoteWithID(const std::string& parent_id, int position,
                                   const std::string& id, bool update_maps, bool notify) {
    // An empty ID has to be refused here, since InsertNewNote would take it as a request for a
    // generated one and the caller would get a note under an ID it never named.
    if (id.empty() || GetIdxFromID(id) >= 0) {
        debug_log(3, "InsertNote: note ID empty or taken (%s)\n", id.c_str());
        return -1;
    }
    return InsertNewNote(parent_id, position, id, update_maps, notify);
}

// Shared by both insert calls. Returns the index of the new note, which goes at the end of the
// vector whatever its place in the tree, or -1 if the parent is not found. An empty parent ID
// means the top level.
int NoteDocument::InsertNewNote(const std::string& parent_id, int position, std::string id,
                                bool update_maps, bool notify) {
    OrderEdit edit(*this);
    const std::string parent = parent_id;  // may refer into a note
    if (!parent.empty() && GetIdxFromID(parent) < 0) {
        debug_log(3, "InsertNote: parent note not found (%s)\n", parent.c_str());
        return -1;
    }
    const int index = GetNoteCount();
    NoteNode note;
    note.id = id.empty() ? NewNoteID() : std::move(id);
    note.parent_id = parent;
    auto clash = id_map.find(note.id);
    // Looked up before id_map is written, because the new entry would replace the other note's and
    // hide the clash.
    const bool clashed = clash != id_map.end();
    if (clashed) {
        const int other = clash->second;
        debug_log(2, "Hash value duplicate found (idx2=%d, ID2=%s, idx1=%d, ID1=%s)!\n", index,
                  note.id.c_str(), other, IsValidIdx(other) ? notes[other].id.c_str() : "");
    }
    note.date_created = note.date_modified = now_seconds();

    const int count = ChildCount(parent);
    // A negative position or one past the last sibling appends. With 3 children, -1, 3 and 9 all
    // become position 3.
    const bool append = position < 0 || position >= count;
    if (append) {
        position = count;
    } else {
        // A database format moves the stored siblings itself on insertion.
        for (int k = count - 1; k >= position; --k) {
            // Runs from the last sibling down so that each target slot is free. Inserting at 1
            // among 3 children moves 2 to 3, then 1 to 2, and leaves slot 1 open.
            if (ShiftChild(parent, k, k + 1) < 0) {
                break;
            }
        }
    }
    note.position = position;
    // The key is set while note still holds its ID; the next line moves the note into the vector.
    SetChildKey(parent, position, note.id);
    notes.push_back(std::move(note));
    NoteNode& added = notes.back();

    FormatIO_DynamicBase* dyn = GetDynamicFormat();
    if (notify && dyn) {
        dyn->OnNodeInserted(added, true);
        dyn->UpdateNode(added, kFieldText | kFieldProperties, false, nullptr);
    }
    if (update_maps) {
        id_map[added.id] = index;
    }
    // Raised after the shifting, which works from the count without the new note.
    ++child_counts[parent];
    // A clash leaves the other note without its ID entry: not a whole tree.
    if (update_maps && !batch_mode_ && !clashed) {
        KeepOrderAfterInsert(notes, index);
    } else {
        // Without the map entry, or during a batch, the order is dropped instead of being adjusted
        // note by note.
        DropTreeOrder();
    }
    SetModified(true);
    if (update_maps && !batch_mode_) {
        // A note appended as the last top-level note leaves every earlier
        // rank as it was.
        RebuildRecursiveIndex(append && parent.empty() ? index : 0);
    }
    return index;
}

bool NoteDocument::AppendNode(const NoteNode& note, bool update_maps, bool notify) {
    if (!note.parent_id.empty() && GetIdxFromID(note.parent_id) < 0) {
        debug_log(3, "AppendNode: parent note not found (%s)\n", note.parent_id.c_str());
        return false;
    }
    // The copy has to be the last note in the vector, because InsertNodeLinks takes the note to
    // link from there.
    notes.push_back(note);
    InsertNodeLinks(update_maps, notify);
    return true;
}

// Links the last note of the vector into the tree, using the parent_id and position it already
// carries. It makes room among the siblings, then sets the child key, the map entry and the count.
// The vector must not be empty.
void NoteDocument::InsertNodeLinks(bool update_maps, bool notify) {
    OrderEdit edit(*this);
    const int index = GetNoteCount() - 1;
    NoteNode& note = notes[index];
    const std::string parent = note.parent_id;
    const int count = ChildCount(parent);
    // A position equal to the count is a plain append; anything outside the range becomes one.
    // With 2 children, 5 turns into 2.
    if (note.position < 0 || note.position > count) {
        note.position = count;
    }
    for (int k = count - 1; k >= note.position; --k) {
        if (ShiftChild(parent, k, k + 1) < 0) {
            break;
        }
    }
    SetChildKey(parent, note.position, note.id);
    // Tested before the map is written, since afterwards the ID would be found in any case.
    const bool clashed = id_map.count(note.id) != 0;
    if (update_maps) {
        id_map[note.id] = index;
    }
    ++child_counts[parent];
    if (update_maps && !batch_mode_ && !clashed) {
        KeepOrderAfterInsert(notes, index);
    } else {
        DropTreeOrder();
    }
    SetModified(true);
    FormatIO_DynamicBase* dyn = GetDynamicFormat();
    if (notify && dyn) {
        debug_log(5, "Dynamic format: insert note contents\n");
        dyn->OnNodeInserted(note, true);
        dyn->UpdateNode(note, kFieldAll, false, nullptr);
    }
    RegisterNoteTags(note, true);
    if (update_maps && !batch_mode_) {
        RebuildRecursiveIndex(0);
    }
}

// Adds a blank note with no child key, map entry or count; InsertNodeLinks makes those for the
// last note once its fields are filled in. The reference is good until the vector next grows.
NoteNode& NoteDocument::AppendEmptyNode() {
    notes.emplace_back();
    return notes.back();
}

// Gives the branch as IDs in the same preorder as CollectBranchOrder. With clear false the IDs are
// added behind those already in the list, so several branches can be gathered. An invalid index
// adds nothing.
void NoteDocument::CollectBranchIDs(int index, std::vector<std::string>& ids, bool clear) const {
    if (clear) {
        ids.clear();
    }
    std::vector<int> order;
    CollectBranchOrder(index, order);
    ids.reserve(ids.size() + order.size());
    for (int i : order) {
        ids.push_back(notes[i].id);
    }
}

// Removes a note with its whole branch. The branch is collected first, while keys and counts are
// intact; then the links go note by note, the vector is compacted once, and last the siblings
// close up. Returns false if the ID is not found.
bool NoteDocument::DeleteNode(const std::string& id) {
    OrderEdit edit(*this);
    const std::string top = id;  // may refer into a note that goes
    const int top_index = GetIdxFromID(top);
    if (top_index < 0) {
        return false;
    }
    // Parent and position are kept aside because the note is gone by the time the sibling gap is
    // closed.
    const std::string parent = notes[top_index].parent_id;
    const int position = notes[top_index].position;
    Stopwatch watch;

    std::vector<int> branch;
    CollectBranchOrder(top_index, branch);
    std::vector<char> doomed(notes.size(), 0);
    debug_log(4, "Delete note: start deleting notes\n");
    FormatIO_DynamicBase* dyn = GetDynamicFormat();
    // Deepest and last notes first, the top last.
    for (auto it = branch.rbegin(); it != branch.rend(); ++it) {
        NoteNode& note = notes[*it];
        debug_log(4, "Delete note: deleting note %s\n", note.id.c_str());
        if (dyn) {
            // The flag is true for the top of the branch and false for its descendants.
            dyn->OnNodeDeleted(note, *it == top_index);
        }
        debug_log(4, "Delete note: remove note maps: %s\n", note.id.c_str());
        // Just the top leaves a parent that survives, so one count is lowered. The parents of the
        // other notes are in the branch themselves, and their count entries are erased whole
        // below.
        if (*it == top_index) {
            auto count = child_counts.find(parent);
            if (count != child_counts.end()) {
                --count->second;
            }
        }
        auto own = child_counts.find(note.id);
        if (own != child_counts.end()) {
            child_counts.erase(own);
        }
        history.RemoveID(note.id);
        RemoveChildKey(note.parent_id, note.position);
        deleted_note_ids.insert(note.id);
        doomed[*it] = 1;
    }

    // Remove by index, not by ID: a damaged document may hold an ID twice,
    // and the other holder stays.
    // The host's note indexes follow their notes (or name none when their
    // note went).
    std::vector<int> new_index(notes.size(), -1);
    // Compacts in one pass, keeping the notes in their relative order. If notes 1 and 3 of 5 go,
    // new_index becomes 0, -1, 1, -1, 2.
    size_t kept = 0;
    for (size_t i = 0; i < notes.size(); ++i) {
        if (doomed[i]) {
            continue;
        }
        new_index[i] = static_cast<int>(kept);
        if (kept != i) {
            notes[kept] = std::move(notes[i]);
        }
        ++kept;
    }
    for (int* host_index : {&current_note_index, &last_note_index}) {
        // An index that is already negative names no note and stays as it is.
        if (*host_index >= 0 && *host_index < static_cast<int>(new_index.size())) {
            *host_index = new_index[*host_index];
        }
    }
    notes.erase(notes.begin() + static_cast<std::ptrdiff_t>(kept), notes.end());
    // Every note behind the first removed one has a new index, so the map is built afresh. This
    // has to precede the sibling shift, which finds notes through it.
    id_map.clear();
    for (int i = 0; i < GetNoteCount(); ++i) {
        id_map[notes[i].id] = i;
    }
    // top_index is still the index from before the compaction, as are the subscripts of new_index.
    KeepOrderAfterRemove(new_index, top_index, static_cast<int>(branch.size()));

    // Close the gap among the siblings.
    for (int q = position + 1; q <= ChildCount(parent); ++q) {
        // The count was lowered above, so it now equals the last old position, which is why the
        // loop includes it. Deleting position 1 of 4 leaves a count of 3 and moves 2 to 1, then 3
        // to 2.
        const int moved = ShiftChild(parent, q, q - 1);
        if (moved < 0) {
            break;
        }
        if (dyn) {
            dyn->UpdateNode(notes[moved], kFieldTreePosition, false, nullptr);
        }
    }
    if (!parent.empty() && ChildCount(parent) == 0) {
        // Looked up again, since the parent's index may have changed in the compaction.
        const int p = GetIdxFromID(parent);
        if (p >= 0) {
            notes[p].expanded = false;
        }
    }
    RebuildRecursiveIndex(0);
    std::string elapsed;
    format_elapsed_ms(watch.GetElapsedMs(), elapsed);
    debug_log(4, "Delete note executed in %s!\n", elapsed.c_str());
    SetModified(true);
    return true;
}

// Moves a note, and with it its branch, to a position under a new parent; an empty parent ID means
// the top level. The descendants need no change because they are tied to the note by its ID.
// Returns false if a note is not found, the move would make a cycle, or the note is already in
// place.
bool NoteDocument::MoveNode(const std::string& id, const std::string& new_parent_id,
                            int new_position) {
    OrderEdit edit(*this);
    const std::string target = new_parent_id;  // may refer into a note
    const int index = GetIdxFromID(id);
    if (index < 0) {
        return false;
    }
    if (!target.empty()) {
        const int target_index = GetIdxFromID(target);
        // Under itself or a descendant the branch would leave the tree as a
        // cycle that no walk reaches.
        if (target_index < 0 || IsSelfOrAncestor(index, target_index)) {
            return false;
        }
    }
    NoteNode& note = notes[index];
    const std::string parent = note.parent_id;
    const int position = note.position;
    const bool same_parent = target == parent;
    // The note counts among its old parent's children.
    const int last = same_parent ? ChildCount(parent) - 1 : ChildCount(target);
    if (new_position < 0 || new_position > last) {
        new_position = last < 0 ? 0 : last;
    }
    if (same_parent && new_position == position) {
        return false;
    }

    // Frees the slot first, so that the neighbours can step into it.
    RemoveChildKey(parent, position);
    note.parent_id = target;
    note.position = new_position;
    std::vector<int> moved;
    // Shifts one sibling and remembers its index for the database format. The result ends the
    // calling loop when ShiftChild fails.
    auto shift = [&](const std::string& p, int from, int to) {
        const int i = ShiftChild(p, from, to);
        if (i >= 0) {
            moved.push_back(i);
        }
        return i >= 0;
    };
    if (same_parent) {
        if (position < new_position) {
            // Moving from 1 to 3 shifts 2 to 1, then 3 to 2, and leaves slot 3 free.
            for (int k = position + 1; k <= new_position && shift(parent, k, k - 1); ++k) {
            }
        } else {
            // Moving from 3 to 1 shifts 2 to 3, then 1 to 2, and leaves slot 1 free.
            for (int k = position - 1; k >= new_position && shift(parent, k, k + 1); --k) {
            }
        }
    } else {
        // The old parent's count still includes the moved note here, so the last sibling is at
        // old_count - 1. Both counts change after the two loops, which depend on the old values.
        const int old_count = ChildCount(parent);
        for (int k = position + 1; k < old_count && shift(parent, k, k - 1); ++k) {
        }
        for (int k = ChildCount(target) - 1; k >= new_position && shift(target, k, k + 1); --k) {
        }
        --child_counts[parent];
        ++child_counts[target];
    }
    FormatIO_DynamicBase* dyn = GetDynamicFormat();
    if (dyn) {
        // Reported after all the shifting, so the format sees each sibling at its final position.
        for (int i : moved) {
            dyn->UpdateNode(notes[i], kFieldTreePosition, false, nullptr);
        }
    }
    SetChildKey(target, new_position, note.id);
    KeepOrderAfterMove(notes, index);
    // Set before the update below, which passes the properties on to the format.
    note.date_modified = now_seconds();
    if (dyn) {
        dyn->UpdateNode(note, kFieldTreePosition | kFieldProperties, false, nullptr);
    }
    RebuildRecursiveIndex(0);
    SetModified(true);
    return true;
}

bool NoteDocument::NodeMoveUp(int index) {
    if (!IsValidIdx(index) || notes[index].position <= 0) {
        return false;
    }
    const NoteNode& note = notes[index];
    return MoveNode(note.id, note.parent_id, note.position - 1);
}

bool NoteDocument::NodeMoveDown(int index) {
    if (!IsValidIdx(index)) {
        return false;
    }
    const NoteNode& note = notes[index];
    if (ChildIndex(note.parent_id, note.position + 1) < 0) {
        return false;
    }
    return MoveNode(note.id, note.parent_id, note.position + 1);
}

// Makes the note the next sibling of its present parent: if the parent is at position 2, the note
// goes to 3 under the grandparent. A top-level note has no level to leave, so the call returns
// false.
bool NoteDocument::NodeMoveLeft(int index) {
    if (!IsValidIdx(index) || notes[index].parent_id.empty()) {
        return false;
    }
    const int parent = GetIdxFromID(notes[index].parent_id);
    if (parent < 0) {
        return false;
    }
    return MoveNode(notes[index].id, notes[parent].parent_id, notes[parent].position + 1);
}

// Makes the note the last child of the sibling just before it. Without such a sibling there is no
// new parent and nothing moves.
bool NoteDocument::NodeMoveRight(int index) {
    if (!IsValidIdx(index)) {
        return false;
    }
    const NoteNode& note = notes[index];
    const int before = ChildIndex(note.parent_id, note.position - 1);
    if (before < 0) {
        return false;
    }
    const std::string& sibling = notes[before].id;
    // The sibling is a different parent, so its child count is a valid position and means append.
    return MoveNode(note.id, sibling, ChildCount(sibling));
}

// Renames just the note's own entries: map, count and child key. The children's parent_id and
// their keys under the old ID are left to the caller, unlike in ChangeNoteID, and the new ID is
// not checked for being free.
void NoteDocument::UpdateNodeID(int index, const std::string& new_id) {
    if (!IsValidIdx(index)) {
        return;
    }
    OrderEdit edit(*this);
    const std::string old_id = notes[index].id;
    const std::string id = new_id;
    // The note keeps its index and place, so the order stays, unless the
    // new ID is another note's (which that note then loses) or children
    // still name the old one (they leave the tree until they are renamed).
    const int holder = GetIdxFromID(id);
    if ((holder >= 0 && holder != index) || ChildCount(old_id) > 0) {
        DropTreeOrder();
    }
    auto entry = id_map.find(old_id);
    if (entry != id_map.end()) {
        // Erased before the new entry is set; in the other order, an unchanged ID would lose its
        // entry.
        id_map.erase(entry);
    }
    id_map[id] = index;
    auto count = child_counts.find(old_id);
    if (count != child_counts.end()) {
        const int n = count->second;
        child_counts.erase(count);
        child_counts[id] = n;
    }
    if (FormatIO_DynamicBase* dyn = GetDynamicFormat()) {
        dyn->OnNodeIDChanged(old_id, id);
    }
    NoteNode& note = notes[index];
    RemoveChildKey(note.parent_id, note.position);
    note.id = id;
    SetChildKey(note.parent_id, note.position, id);
}

// Renames a note together with what refers to it: children, history, bookmarks, icon, clone links
// and tasks. Returns false without changing anything if either ID is empty, both are equal, the
// old one is not found or the new one is taken.
bool NoteDocument::ChangeNoteID(const std::string& old_id, const std::string& new_id) {
    // Copies, because an argument may refer to the note's own id, which is overwritten below.
    const std::string from = old_id;
    const std::string to = new_id;
    if (from.empty() || to.empty() || from == to) {
        return false;
    }
    const int index = GetIdxFromID(from);
    // Taking an ID that another note carries would make that note
    // unreachable by its ID.
    if (index < 0 || GetIdxFromID(to) >= 0) {
        return false;
    }
    // Indexes and places stay: so does the order.
    OrderEdit edit(*this);
    FormatIO_DynamicBase* dyn = GetDynamicFormat();

    // Moves each child key to the new ID at the same position, so the sibling order stays. The
    // count is still stored under the old ID at this point and must not be moved before this loop.
    // An empty slot is skipped and the remaining children are still renamed.
    for (int k = ChildCount(from) - 1; k >= 0; --k) {
        const std::string* slot = FindChildKey(from, k);
        if (!slot) {
            continue;
        }
        const std::string child = *slot;
        const int c = GetIdxFromID(child);
        RemoveChildKey(from, k);
        SetChildKey(to, k, child);
        if (c >= 0) {
            notes[c].parent_id = to;
            if (dyn) {
                dyn->UpdateNode(notes[c], kFieldTreePosition, false, nullptr);
            }
        }
    }
    NoteNode& note = notes[index];
    RemoveChildKey(note.parent_id, note.position);
    note.id = to;
    SetChildKey(note.parent_id, note.position, to);
    id_map.erase(from);
    id_map[to] = index;
    auto count = child_counts.find(from);
    if (count != child_counts.end()) {
        // The value is taken out first, because erasing invalidates the iterator.
        const int n = count->second;
        child_counts.erase(count);
        child_counts[to] = n;
    }
    if (dyn) {
        dyn->OnNodeIDChanged(from, to);
    }
    history.ReplaceID(from, to);
    bookmarks.ReplaceNoteID(from, to);
    auto icon = note_icons.find(from);
    if (icon != note_icons.end()) {
        const int offset = icon->second;
        note_icons.erase(icon);
        note_icons[to] = offset;
    }
    // Clone links are held on both sides. If this note is a clone, its source lists it by ID in
    // clone_ids, so that key is replaced and its value kept.
    if (note.IsClone()) {
        const int source = GetIdxFromID(note.clone_source_id);
        if (source >= 0) {
            auto& clones = notes[source].clone_ids;
            auto entry = clones.find(from);
            if (entry != clones.end()) {
                const int n = entry->second;
                clones.erase(entry);
                clones[to] = n;
            }
        }
    }
    // If this note is a source, each clone found names it in clone_source_id and has to follow the
    // rename.
    for (const auto& clone : note.clone_ids) {
        const int c = GetIdxFromID(clone.first);
        if (c >= 0) {
            notes[c].clone_source_id = to;
        }
    }
    TaskList::RenameNote(*this, from, to);
    return true;
}
