#pragma once

// The documents a program has open, in order, with the index of the current
// one. The list owns its documents: they enter only through AddDocument and
// leave through RemoveDocument (or the operations built on it), which deletes
// them; destroying the list deletes those still in it.
//
// Invariant: the current index is -1 or names an entry. The list takes no
// lock; callers that change it or read it while another thread may change it
// serialise themselves.

#include <memory>
#include <string>
#include <vector>

#include "document/note_document.h"

class GuiControllerBase;

// Both empty: true; one empty: false; else equal ignoring the case of ASCII
// letters.
bool str_equal_nocase(const char* a, const char* b);

class DocumentsList {
  public:
    DocumentsList() = default;
    virtual ~DocumentsList() = default;
    DocumentsList(const DocumentsList&) = delete;
    DocumentsList& operator=(const DocumentsList&) = delete;

    // Documents created from now on get this controller (null: the default
    // controller).
    void SetController(GuiControllerBase* controller) { controller_ = controller; }
    GuiControllerBase* GetController() const { return controller_; }
    // Documents created from now on get these load limits.
    void SetLoadLimits(const DocumentLoadLimits& limits) { load_limits_ = limits; }
    const DocumentLoadLimits& GetLoadLimits() const { return load_limits_; }

    // Creates an empty document, appended for a negative index or one at or
    // past the end, else inserted at `index`. Returns its index. Without
    // make_current the current index keeps its value.
    int AddDocument(bool make_current, int index);
    // Deletes the document; an index outside the list does nothing. The
    // current index stays on the entry that takes the removed one's place
    // (the new last one at the end, -1 when empty), and follows the current
    // document when an earlier one goes.
    void RemoveDocument(int index);
    void RemoveCurrent();
    void RemoveAll();
    // Removes every document whose format object is a database format.
    void RemoveDynamic();
    // Moves the document at `from` to `to` (at or past the end: the end); the
    // current index does not change.
    void MoveDocument(int from, int to);

    // Index of the first document loaded from `path`; -1 when none.
    int FindByPath(const std::string& path) const;
    // Index of the first document whose file name equals `name` exactly.
    int FindByFileName(const std::string& name) const;
    // Index of the first document with a path and this document ID.
    int FindByDocumentID(const std::string& id) const;
    int IndexOf(const NoteDocument* doc) const;
    int IndexOfRuntimeID(int runtime_id) const;
    // The document with the runtime ID, else one process-wide empty document
    // that is never in a list.
    NoteDocument& GetByRuntimeID(int runtime_id);
    int CountModified() const;
    bool IsCurrent(const NoteDocument& doc) const;
    bool HasCurrent() const { return current_ >= 0 && current_ < static_cast<int>(docs_.size()); }
    // Whether two paths name the same file. File names on this platform are
    // case-sensitive, so the texts must be equal.
    static bool IsSamePath(const std::string& a, const std::string& b) { return a == b; }

    int GetCount() const { return static_cast<int>(docs_.size()); }
    int GetCurrentIndex() const { return current_; }
    // Null for an index outside the list.
    NoteDocument* GetDocument(int index) const;
    NoteDocument* GetCurrent() const { return GetDocument(current_); }

  private:
    std::vector<std::unique_ptr<NoteDocument>> docs_;
    int current_ = -1;
    GuiControllerBase* controller_ = nullptr;  // not owned
    DocumentLoadLimits load_limits_;
};
