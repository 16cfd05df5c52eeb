#include "document/document_iterator.h"

#include <string>
#include <vector>

#include "document/note_document.h"
#include "foundation/debug_log.h"

void DocumentIterator::LogMissingSlot(std::string_view parent_id, int position) const {
    debug_log(2, "GetChildIdx: failed to find child idx (%s, %d)\n", std::string(parent_id).c_str(),
              position);
}

int DocumentIterator::GetChildCount(std::string_view parent_id) const {
    return doc_.ChildCount(parent_id);
}

int DocumentIterator::GetChildIdx(std::string_view parent_id, int position) const {
    if (position < 0)
        return -1;
    const std::string* child = doc_.FindChildKey(parent_id, position);
    if (!child) {
        LogMissingSlot(parent_id, position);
        return -1;
    }
    return doc_.GetIdxFromID(*child);
}

int DocumentIterator::CountChildren(std::string_view parent_id, bool recursive) const {
    int count = 0;
    for (const NoteNode& note : doc_.notes) {
        if (note.parent_id != parent_id)
            continue;
        ++count;
        if (recursive && !note.id.empty())
            count += CountDescendants(note.id);
    }
    return count;
}

int DocumentIterator::CountDescendants(std::string_view id) const {
    // Iterative; at most one visit per note and one for the start, so a
    // cycle ends.
    const int limit = doc_.GetNoteCount() + 1;
    int total = 0;
    int visits = 0;
    std::vector<std::string_view> pending{id};
    while (!pending.empty() && visits++ < limit) {
        const std::string_view parent = pending.back();
        pending.pop_back();
        const int n = doc_.ChildCount(parent);
        total += n;
        for (int i = 0; i < n; ++i) {
            const std::string* child = doc_.FindChildKey(parent, i);
            if (!child) {
                LogMissingSlot(parent, i);
                continue;
            }
            const int index = doc_.GetIdxFromID(*child);
            if (index >= 0)
                pending.push_back(doc_.notes[index].id);
        }
    }
    return total;
}

std::string DocumentIterator::GetChildID(std::string_view parent_id, int position) const {
    const std::string* child = doc_.FindChildKey(parent_id, position);
    return child ? *child : std::string();
}

bool DocumentIterator::HasChildren(std::string_view id) const {
    const std::string* child = doc_.FindChildKey(id, 0);
    return child && !child->empty();
}

int DocumentIterator::GetNextSibling(int index) const {
    if (!doc_.IsValidIdx(index))
        return -1;
    const NoteNode& note = doc_.notes[index];
    return GetChildIdx(note.parent_id, note.position + 1);
}

int DocumentIterator::GetPrevSibling(int index) const {
    if (!doc_.IsValidIdx(index))
        return -1;
    const NoteNode& note = doc_.notes[index];
    return note.position > 0 ? GetChildIdx(note.parent_id, note.position - 1) : -1;
}

int DocumentIterator::GetNextNode(int index) const {
    if (!doc_.IsValidIdx(index))
        return -1;
    const NoteNode* note = &doc_.notes[index];
    if (doc_.ChildCount(note->id) > 0) {
        const int first = GetChildIdx(note->id, 0);
        if (first >= 0)
            return first;
    }
    const int limit = doc_.GetNoteCount();
    for (int step = 0; step <= limit; ++step) {
        const int next = note->position + 1;
        if (next >= 0 && next < doc_.ChildCount(note->parent_id)) {
            const std::string* slot = doc_.FindChildKey(note->parent_id, next);
            if (!slot) {
                LogMissingSlot(note->parent_id, next);
            } else {
                const int sibling = doc_.GetIdxFromID(*slot);
                if (sibling >= 0)
                    return sibling;
            }
        }
        if (note->parent_id.empty())
            return -1;
        const int parent = doc_.GetIdxFromID(note->parent_id);
        if (parent < 0)
            return -1;
        note = &doc_.notes[parent];
    }
    return -1;
}

int DocumentIterator::DescendLast(int index) const {
    const int limit = doc_.GetNoteCount();
    for (int step = 0; step <= limit && index >= 0; ++step) {
        const NoteNode& note = doc_.notes[index];
        const int n = doc_.ChildCount(note.id);
        if (n <= 0)
            return index;
        const std::string* slot = doc_.FindChildKey(note.id, n - 1);
        if (!slot) {
            LogMissingSlot(note.id, n - 1);
            return -1;
        }
        index = doc_.GetIdxFromID(*slot);
    }
    return index < 0 ? index : -1;
}

int DocumentIterator::GetPrevNode(int index) const {
    if (!doc_.IsValidIdx(index))
        return -1;
    const NoteNode& note = doc_.notes[index];
    if (note.position <= 0)
        return doc_.GetIdxFromID(note.parent_id);
    const int before = GetChildIdx(note.parent_id, note.position - 1);
    if (before < 0 || before == index)
        return -1;
    return DescendLast(before);
}

int DocumentIterator::GetLastDescendant(int index) const {
    if (!doc_.IsValidIdx(index))
        return -1;
    return DescendLast(index);
}

int DocumentIterator::GetFirstNode() const {
    return GetChildIdx("", 0);
}

int DocumentIterator::GetLastNode() const {
    const int n = doc_.ChildCount("");
    if (n < 1)
        return -1;
    const int last_top = GetChildIdx("", n - 1);
    return last_top < 0 ? -1 : DescendLast(last_top);
}

int DocumentIterator::GetNodeDepth(int index) const {
    if (!doc_.IsValidIdx(index))
        return -1;
    const int limit = doc_.GetNoteCount();
    const NoteNode* note = &doc_.notes[index];
    int depth = 0;
    while (!note->parent_id.empty() && depth <= limit) {
        ++depth;
        const int parent = doc_.GetIdxFromID(note->parent_id);
        if (parent < 0)
            break;
        note = &doc_.notes[parent];
    }
    return depth;
}

bool DocumentIterator::IsAncestor(int ancestor, int index) const {
    if (!doc_.IsValidIdx(ancestor) || !doc_.IsValidIdx(index))
        return false;
    const std::string& id = doc_.notes[ancestor].id;
    const int limit = doc_.GetNoteCount();
    int current = index;
    for (int step = 0; step <= limit && current >= 0; ++step) {
        const std::string& parent = doc_.notes[current].parent_id;
        if (parent == id)
            return true;
        current = doc_.GetIdxFromID(parent);
    }
    return false;
}

bool DocumentIterator::IsSibling(int a, int b) const {
    if (!doc_.IsValidIdx(a) || !doc_.IsValidIdx(b))
        return false;
    return doc_.notes[a].parent_id == doc_.notes[b].parent_id;
}

const NoteNode* DocumentIterator::GetNodeByID(std::string_view id) const {
    const int index = doc_.GetIdxFromID(id);
    if (index < 0) {
        debug_log(2, "GetNodeByID: no note found with ID (%s)\n", std::string(id).c_str());
        return nullptr;
    }
    return &doc_.notes[index];
}

int DocumentIterator::CountRecursiveIdx(int index) const {
    if (!doc_.IsValidIdx(index))
        return -1;
    const int limit = doc_.GetNoteCount();
    int steps = 0;
    for (int current = index; steps <= limit;) {
        const int prev = GetPrevNode(current);
        if (prev < 0)
            return steps;
        ++steps;
        auto cached = doc_.note_to_recursive.find(prev);
        if (cached != doc_.note_to_recursive.end())
            return steps + cached->second;
        current = prev;
    }
    return steps;
}

int DocumentIterator::GetRecursiveIdx(int index) const {
    if (!doc_.IsValidIdx(index))
        return -1;
    auto cached = doc_.note_to_recursive.find(index);
    if (cached != doc_.note_to_recursive.end())
        return cached->second;
    const int rank = CountRecursiveIdx(index);
    doc_.note_to_recursive[index] = rank;
    doc_.recursive_to_note[rank] = index;
    return rank;
}

int DocumentIterator::GetIdxFromRecursiveIdx(int rank) const {
    auto cached = doc_.recursive_to_note.find(rank);
    if (cached != doc_.recursive_to_note.end() && cached->second >= 0)
        return cached->second;
    const int index = FindByRecursiveIdx(rank);
    if (index >= 0) {
        doc_.recursive_to_note[rank] = index;
        doc_.note_to_recursive[index] = rank;
    }
    return index;
}

int DocumentIterator::FindByRecursiveIdx(int rank) const {
    if (rank < 0)
        return -1;
    int i = 0;
    int note = -1;
    auto above = doc_.recursive_to_note.upper_bound(rank);
    if (above != doc_.recursive_to_note.begin()) {
        --above;
        i = above->first;
        note = above->second;
    } else {
        note = GetChildIdx("", 0);
    }
    const int limit = doc_.GetNoteCount();
    for (int steps = 0; i < rank; ++steps) {
        note = steps <= limit ? GetNextNode(note) : -1;
        if (note < 0) {
            debug_log(2, "Failed to find note with recidx=%d, last found note recidx=%d\n", rank,
                      i);
            return -1;
        }
        ++i;
        doc_.recursive_to_note[i] = note;
        doc_.note_to_recursive[note] = i;
    }
    return note;
}
