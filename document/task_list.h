#pragma once

// The process-wide list of pending task occurrences over the open documents,
// for a host's reminders. Documents are named by their runtime ID, so an
// entry survives its document object only until the document is removed.
//
// The list and its reference time are process-wide and unlocked: one thread
// at a time uses them (the sync server never fills the list).

#include <string>
#include <vector>

#include "foundation/timestamp.h"

class NoteDocument;

struct TaskListEntry {
    int document = -1;  // the document's runtime ID
    std::string note_id;
    Timestamp next;  // the next occurrence
    // The due time or one of its repetitions; false for the expiry.
    bool due_occurrence = false;

    // Same document and note.
    bool operator==(const TaskListEntry& other) const {
        return document == other.document && note_id == other.note_id;
    }
};

// A host function told of changes to the list; may be null.
using TaskListCallback = void (*)();

class TaskList {
  public:
    // An entry for every enabled task of the document, then the callback.
    static void AddDocument(NoteDocument& doc, TaskListCallback callback);
    // Removes the document's entries (the others keep their order), then the
    // callback.
    static void RemoveDocument(const NoteDocument& doc, TaskListCallback callback);
    // The document's entries of old_id name new_id.
    static void RenameNote(const NoteDocument& doc, const std::string& old_id,
                           const std::string& new_id);
    // Appends an entry for the note's task (a clone's source note's task,
    // under the source's ID); false when the task is disabled. With notify,
    // the callback is called when the entry has a next occurrence. With
    // fetch, a database format loads the task first.
    static bool UpdateNote(NoteDocument& doc, int index, bool notify, bool fetch,
                           TaskListCallback callback);
    // Removes the note's first entry; the callback when one went.
    static void OnTaskDeleted(NoteDocument& doc, int index, TaskListCallback callback);
    // OnTaskDeleted, then UpdateNote with notify.
    static void OnTaskChanged(NoteDocument& doc, int index, TaskListCallback callback);

    static const std::vector<TaskListEntry>& GetEntries();
    static void Clear();
    // The time of the host's last check; unset at start. Times before a
    // document's load time do not count for it.
    static void SetReferenceTime(const Timestamp& time);
    static Timestamp GetReferenceTime();
};
