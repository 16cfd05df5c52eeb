/*
 * Keeps one shared list of task entries, each naming its note by the document's runtime ID and the
 * note ID. UpdateNote works out the next occurrence and appends an entry; the deletion functions
 * find entries by those two IDs. Nothing here recomputes an entry when time passes or the
 * reference time changes, so a host has to have it rebuilt through OnTaskChanged or by removing
 * and adding the document.
 */
#include "document/task_list.h"

#include <algorithm>

#include "document/note_document.h"
#include "foundation/debug_log.h"

namespace {

struct TaskListState {
    std::vector<TaskListEntry> entries;  // in the order added
    Timestamp reference;                 // not valid until a host sets it
};

// Never destroyed: documents in static objects may still be removed while
// the process ends.
TaskListState& state() {
    static TaskListState* instance = new TaskListState;
    return *instance;
}

}  // namespace

void TaskList::AddDocument(NoteDocument& doc, TaskListCallback callback) {
    int added = 0;
    for (int i = 0; i < doc.GetNoteCount(); ++i) {
        // Notification is off for the single notes, so a document with many tasks causes one
        // callback, after the whole loop.
        if (UpdateNote(doc, i, false, true, nullptr)) {
            ++added;
        }
    }
    if (callback) {
        callback();
    }
    debug_log(4, "Task List: added %d tasks for new document, total list %d (doc_id=%d)\n", added,
              static_cast<int>(state().entries.size()), doc.GetRuntimeID());
}

void TaskList::RemoveDocument(const NoteDocument& doc, TaskListCallback callback) {
    const int id = doc.GetRuntimeID();
    debug_log(4, "Task List: remove all tasks for a document (doc_id=%d)\n", id);
    std::erase_if(state().entries, [id](const TaskListEntry& e) { return e.document == id; });
    debug_log(4, "Task List: %d items remain in the task list\n",
              static_cast<int>(state().entries.size()));
    if (callback) {
        callback();
    }
}

void TaskList::RenameNote(const NoteDocument& doc, const std::string& old_id,
                          const std::string& new_id) {
    const int id = doc.GetRuntimeID();
    for (TaskListEntry& e : state().entries) {
        if (e.document == id && e.note_id == old_id) {
            e.note_id = new_id;
        }
    }
}

// Appends without looking for an entry the note already has, so calling this twice lists the note
// twice; OnTaskChanged therefore removes the old entry first.
bool TaskList::UpdateNote(NoteDocument& doc, int index, bool notify, bool fetch,
                          TaskListCallback callback) {
    NoteNode* note =
        fetch ? doc.GetNode(index, kFieldTask, true) : doc.ResolveClone(index, nullptr);
    if (!note || !note->task.enabled) {
        return false;
    }
    Timestamp reference = state().reference;
    // A reference from before the document was loaded is dropped. With a load time of 1000, a
    // reference of 900 becomes unset and does not hide an occurrence at 950; a reference of 1000
    // is kept and does.
    if (static_cast<int64_t>(reference.GetTime()) < static_cast<int64_t>(doc.load_time)) {
        reference = Timestamp();
    }
    TaskListEntry entry;
    entry.document = doc.GetRuntimeID();
    entry.note_id = note->id;
    entry.next = note->task.CalcNextOccurrence(reference, entry.due_occurrence);
    // Read before the entry is moved into the list. An enabled task without a next occurrence is
    // still listed, but causes no callback.
    const bool has_next = task_time_set(entry.next);
    state().entries.push_back(std::move(entry));
    if (has_next && notify && callback) {
        callback();
    }
    return true;
}

// Needs the index to still resolve to the note, because the entry is found by the note's ID; call
// it before the note goes or its index changes.
void TaskList::OnTaskDeleted(NoteDocument& doc, int index, TaskListCallback callback) {
    debug_log(4, "Task List: task for note idx=%d deleted\n", index);
    // A clone's entry stands under its source note's ID (see UpdateNote).
    const NoteNode* note = doc.ResolveClone(index, nullptr);
    if (!note) {
        return;
    }
    TaskListEntry key;
    key.document = doc.GetRuntimeID();
    key.note_id = note->id;
    auto& entries = state().entries;
    auto it = std::find(entries.begin(), entries.end(), key);
    if (it == entries.end()) {
        return;
    }
    entries.erase(it);
    if (callback) {
        callback();
    }
}

void TaskList::OnTaskChanged(NoteDocument& doc, int index, TaskListCallback callback) {
    // The callback may run twice: after the removal, when the list lacks the note, and again after
    // the new entry is added. A task that was just disabled is removed here and not added again.
    OnTaskDeleted(doc, index, callback);
    UpdateNote(doc, index, true, false, callback);
}

const std::vector<TaskListEntry>& TaskList::GetEntries() {
    return state().entries;
}

void TaskList::Clear() {
    state().entries.clear();
}

void TaskList::SetReferenceTime(const Timestamp& time) {
    state().reference = time;
}

Timestamp TaskList::GetReferenceTime() {
    return state().reference;
}
