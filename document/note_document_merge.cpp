// NoteDocument: merging another document into this one and copying
// branches between documents.

#include <map>
#include <string>
#include <vector>

#include "document/note_document.h"
#include "foundation/debug_log.h"

// Brings notes in from another document or hands them out. MergeDocument adds the source's notes
// to those already here, while PasteBranch empties this document first and rebuilds one branch in
// it. CopyBranch works the other way: CollectBranchNodes gathers the notes by value and the target
// is closed and refilled with them. The first two walk the source depth-first and keep a map from
// source ID to the ID given here, so a child can find its parent's new ID.
bool NoteDocument::MergeDocument(NoteDocument& source, const std::string& parent_id, int position,
                                 bool skip_existing) {
    // The loop reads the source while AppendNode adds to this document, so the two must be
    // different objects.
    if (&source == this) {
        return false;
    }
    const std::string parent = parent_id;  // may refer into a note
    if (!parent.empty() && GetIdxFromID(parent) < 0) {
        debug_log(3, "MergeDocument: parent note not found (%s)\n", parent.c_str());
        return false;
    }
    // The checks that return early stand above this line, so batch mode is always switched off
    // again at the end.
    SetBatchMode(true);
    // A negative position appends: with 3 children already under the parent, source top-level
    // notes at positions 0 and 1 land at 3 and 4.
    const int base = position < 0 ? ChildCount(parent) : position;
    std::map<std::string, std::string> ids;  // source ID -> ID given here

    // Depth-first order: a parent is always placed before its children.
    std::vector<int> order;
    source.CollectTreeOrder(order);
    for (int s : order) {
        const NoteNode* from = source.GetNode(s, 0x20dd, false);
        NoteNode copy = *from;
        if (!copy.id.empty() && GetIdxFromID(copy.id) < 0) {
            // The ID is in use here again, so it must not stay among the deletion records.
            deleted_note_ids.erase(copy.id);
        } else if (skip_existing && !copy.id.empty()) {
            // A skipped note gets no entry in the ID map, so the clone pass below leaves it alone.
            // Its children are still visited and attach to the note that has this ID here.
            continue;
        } else {
            copy.id = NewNoteID();
        }
        ids[from->id] = copy.id;

        if (!from->parent_id.empty()) {
            // Without skipping, the parent was copied under a possibly new ID;
            // with skipping, the parent is the note of that ID here.
            if (!skip_existing) {
                auto mapped = ids.find(from->parent_id);
                copy.parent_id = mapped != ids.end() ? mapped->second : parent;
            }
        } else {
            copy.parent_id = parent;
            copy.position = from->position + base;
        }

        // The note's icon picture comes along under this document's next
        // icon offset (the source document is left as it was).
        auto icon = source.note_icons.find(from->id);
        if (icon != source.note_icons.end() && icon->second >= 0) {
            const int k = source.icon_pictures.FindByOffset(icon->second);
            if (k >= 0) {
                PixInfo picture = source.icon_pictures[k];
                // With next_icon_offset at 5, the picture, the note_icons entry and icon_info all
                // get 5, and the next icon gets 6. This runs before AppendNode because icon_info
                // is part of the node being added.
                picture.offset = next_icon_offset;
                icon_pictures.Push(picture);
                note_icons[copy.id] = next_icon_offset;
                copy.icon_info = std::to_string(next_icon_offset);
                ++next_icon_offset;
            }
        }

        if (!AppendNode(copy, true, true)) {
            continue;
        }
        OnNoteDeselected(GetNoteCount() - 1, true);
    }

    // A clone can come before its source in tree order, so clones are registered with their
    // sources only after all notes are in place.
    for (const auto& entry : ids) {
        const int index = GetIdxFromID(entry.second);
        if (index < 0 || !notes[index].IsClone()) {
            continue;
        }
        const int clone_source = GetIdxFromID(notes[index].clone_source_id);
        if (clone_source >= 0) {
            ++notes[clone_source].clone_ids[notes[index].id];
        }
    }
    SetBatchMode(false);
    return true;
}

// Clearing comes before the index check, so an invalid index leaves this document empty.
void NoteDocument::PasteBranch(NoteDocument& source, int index, bool keep_ids, bool keep_clones) {
    if (&source == this) {
        return;
    }
    Clear();
    if (!source.IsValidIdx(index)) {
        return;
    }
    const int top_position = source.notes[index].position;
    std::map<std::string, std::string> ids;  // source ID -> ID given here
    FormatIO_DynamicBase* dyn = GetDynamicFormat();

    // Depth-first, so that every parent is placed before its children.
    std::vector<int> order;
    source.CollectBranchOrder(index, order);
    for (int d : order) {
        const int added = InsertNote("", -1, false, false);
        NoteNode& note = notes[added];
        // InsertNote filed the note at the top level under a temporary position. That key is
        // removed here and set again once the final parent, position and ID are known.
        RemoveChildKey("", note.position);
        int resolved = d;
        // A clone takes its content from the note it stands for. Unless keep_clones is set, it
        // arrives as an ordinary note with that content.
        source.ResolveClone(d, &resolved);
        const NoteNode* content = source.GetNode(resolved, 0x20dd, false);
        note.CopyData(*content);

        const NoteNode& from = source.notes[d];
        if (keep_clones && from.IsClone()) {
            note.clone_source_id = from.clone_source_id;
        }
        if (keep_ids) {
            note.id = from.id;
        }
        id_map[note.id] = added;
        ids[from.id] = note.id;

        if (d == index) {
            note.parent_id.clear();
            note.position = 0;
        } else if (keep_ids) {
            note.parent_id = from.parent_id;
            note.position = from.position;
        } else {
            auto mapped = ids.find(from.parent_id);
            if (mapped != ids.end()) {
                note.parent_id = mapped->second;
                note.position = from.position;
            } else {
                ids[from.parent_id].clear();
                note.parent_id.clear();
                note.position = from.position - top_position;
            }
        }
        SetChildKey(note.parent_id, note.position, note.id);
        // InsertNote counted the note under the empty parent, so the count moves to the real one.
        // A top note with two children ends with 1 under the empty parent and 2 under the top
        // note.
        --child_counts[""];
        ++child_counts[note.parent_id];
        // The format is told last, when ID, parent and position are final.
        if (dyn) {
            dyn->OnNodeInserted(note, true);
            dyn->UpdateNode(note, kFieldAll, false, nullptr);
        }
    }
    RebuildRecursiveIndex(0);
}

void NoteDocument::CopyBranch(int index, NoteDocument& target, bool leave_out_top) {
    std::vector<NoteNode> branch;
    CollectBranchNodes(index, branch, true, leave_out_top);
    // The branch already holds copies, so closing the target cannot affect them.
    target.Close(true);
    target.AssignNodes(branch);
}

// With clear set, the top note becomes a root at position 0; otherwise it is appended with its own
// parent and position. With leave_out_top, its children become roots and keep their positions.
void NoteDocument::CollectBranchNodes(int index, std::vector<NoteNode>& out, bool clear,
                                      bool leave_out_top) {
    if (clear) {
        out.clear();
    }
    if (!IsValidIdx(index)) {
        return;
    }
    std::vector<int> order;
    CollectBranchOrder(index, order);
    FormatIO_DynamicBase* dyn = GetDynamicFormat();
    const std::string top_id = notes[index].id;
    for (int i : order) {
        // The current note is taken as it stands in memory, without a fetch.
        if (dyn && i != current_note_index) {
            dyn->FetchNodeInfo(notes[i], 0xd9);
        }
        if (i == index) {
            if (leave_out_top) {
                continue;
            }
            out.push_back(notes[i]);
            if (clear) {
                out.back().parent_id.clear();
                out.back().position = 0;
            }
        } else {
            out.push_back(notes[i]);
            if (leave_out_top && out.back().parent_id == top_id) {
                out.back().parent_id.clear();
            }
        }
    }
}
