/*
 * Keeps the open documents in order and tracks which one is current by index. Removals all pass
 * through RemoveDocument, the one place that corrects the current index when entries disappear.
 * Lookups scan from the front and return the first match or -1. Indices and pointers handed out
 * hold only until the list changes, whereas a document's runtime ID can be used to find it again
 * after entries have shifted.
 */
#include "document/documents_list.h"

#include <strings.h>

#include <algorithm>

#include "foundation/paths.h"

bool str_equal_nocase(const char* a, const char* b) {
    const bool a_empty = !a || !*a;
    const bool b_empty = !b || !*b;
    // Settles null and empty texts first, since strcasecmp must not be given a null pointer.
    if (a_empty || b_empty) {
        return a_empty && b_empty;
    }
    return strcasecmp(a, b) == 0;
}

int DocumentsList::AddDocument(bool make_current, int index) {
    auto doc = std::make_unique<NoteDocument>();
    // Without a controller in the list, the document keeps the one it was constructed with.
    if (controller_) {
        doc->controller = controller_;
    }
    doc->load_limits = load_limits_;
    const int count = GetCount();
    int at = count;
    // Without make_current the current index keeps its value, so after an
    // insertion at or before it it names the document now standing there.
    if (index >= 0 && index < count) {
        at = index;
    }
    docs_.insert(docs_.begin() + at, std::move(doc));
    if (make_current) {
        current_ = at;
    }
    return at;
}

void DocumentsList::RemoveDocument(int index) {
    if (index < 0 || index >= GetCount()) {
        return;
    }
    docs_.erase(docs_.begin() + index);
    // GetCount is already the reduced count here. With three documents and current 2, removing 2
    // leaves current 1; removing 0 instead also gives 1, the same document one place down.
    // Removing the sole document gives -1.
    if (index == current_) {
        if (current_ >= GetCount()) {
            current_ = GetCount() - 1;
        }
    } else if (index < current_) {
        --current_;
    }
}

void DocumentsList::RemoveCurrent() {
    if (current_ >= 0) {
        RemoveDocument(current_);
    }
}

void DocumentsList::RemoveAll() {
    while (!docs_.empty()) {
        // Going through RemoveDocument brings the current index to -1 along with the last entry.
        RemoveDocument(0);
    }
}

void DocumentsList::RemoveDynamic() {
    // Runs from the back so that an erasure shifts only entries already visited.
    for (int i = GetCount() - 1; i >= 0; --i) {
        const FormatIO_Base* format = docs_[i]->GetFormatIO();
        if (format && format->IsDynamic()) {
            RemoveDocument(i);
        }
    }
}

// A negative target does nothing, while one past the end is clamped.
void DocumentsList::MoveDocument(int from, int to) {
    const int count = GetCount();
    if (from < 0 || from >= count) {
        return;
    }
    if (to < 0) {
        return;
    }
    if (to >= count) {
        to = count - 1;
    }
    if (from == to) {
        return;
    }
    auto doc = std::move(docs_[from]);
    docs_.erase(docs_.begin() + from);
    // The target is the final position, counted after the erasure: moving 0 to 2 in A, B, C, D
    // gives B, C, A, D. A current index of 0 then names B.
    docs_.insert(docs_.begin() + to, std::move(doc));
}

int DocumentsList::FindByPath(const std::string& path) const {
    for (int i = 0; i < GetCount(); ++i) {
        // Documents without a path are passed over, here and in the next two lookups.
        if (docs_[i]->HasPath() && IsSamePath(docs_[i]->path, path)) {
            return i;
        }
    }
    return -1;
}

int DocumentsList::FindByFileName(const std::string& name) const {
    for (int i = 0; i < GetCount(); ++i) {
        if (docs_[i]->HasPath() && get_file_name(docs_[i]->path.c_str()) == name) {
            return i;
        }
    }
    return -1;
}

int DocumentsList::FindByDocumentID(const std::string& id) const {
    for (int i = 0; i < GetCount(); ++i) {
        if (docs_[i]->HasPath() && docs_[i]->doc_id == id) {
            return i;
        }
    }
    return -1;
}

// Compares addresses without reading through the pointer; null gives -1, as the list holds no null
// entries.
int DocumentsList::IndexOf(const NoteDocument* doc) const {
    for (int i = 0; i < GetCount(); ++i) {
        if (docs_[i].get() == doc) {
            return i;
        }
    }
    return -1;
}

int DocumentsList::IndexOfRuntimeID(int runtime_id) const {
    for (int i = 0; i < GetCount(); ++i) {
        if (docs_[i]->GetRuntimeID() == runtime_id) {
            return i;
        }
    }
    return -1;
}

NoteDocument& DocumentsList::GetByRuntimeID(int runtime_id) {
    const int index = IndexOfRuntimeID(runtime_id);
    if (index >= 0) {
        return *docs_[index];
    }
    // Created at the first failed lookup and shared by later ones, so callers must not write to
    // it. Use IndexOfRuntimeID to tell a miss from a hit.
    static NoteDocument empty;
    return empty;
}

int DocumentsList::CountModified() const {
    return static_cast<int>(
        std::count_if(docs_.begin(), docs_.end(), [](const auto& d) { return d->modified; }));
}

bool DocumentsList::IsCurrent(const NoteDocument& doc) const {
    // HasCurrent guards the subscript when the list is empty or nothing is current.
    return HasCurrent() && docs_[current_]->GetRuntimeID() == doc.GetRuntimeID();
}

// The list keeps ownership, so the pointer dangles once the document is removed.
NoteDocument* DocumentsList::GetDocument(int index) const {
    return index >= 0 && index < GetCount() ? docs_[index].get() : nullptr;
}
