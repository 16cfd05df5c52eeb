#pragma once

// What note edits need of the document's format object.
//
// A database-backed format keeps every picture of a note in its own row, so
// it is told of each picture that leaves a note (by its index in the note's
// picture list before the removal). The document's format interface
// (FormatIO_Base) provides these two operations; note edits take the format
// object through this interface, or null for a note that belongs to no
// format.

class NoteNode;

class NoteFormatHooks {
  public:
    virtual ~NoteFormatHooks() = default;
    // True for the database-backed formats; only they are told of pictures.
    virtual bool IsDynamic() const = 0;
    virtual void OnNodePixDeleted(NoteNode& note, int pix_index) = 0;
    // True when the operation that runs the edit has used up its time (a
    // format that bounds its operations' work): a long repair then stops,
    // and the operation counts as cut off.
    virtual bool OutOfTime() { return false; }
};
