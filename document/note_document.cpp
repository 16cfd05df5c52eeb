// NoteDocument: construction, copying, reset, the index rebuilds and access
// to single notes.

#include "document/note_document.h"

#include <openssl/crypto.h>

#include <atomic>

#include "document/document_iterator.h"
#include "document/note_ids.h"
#include "foundation/debug_log.h"
#include "foundation/handler_turn.h"

namespace {

// Tells the open documents apart during this run; the first document gets 1.
std::atomic<int64_t> g_runtime_id_counter{0};

}  // namespace

// The atomic pre-increment gives documents built on different threads different runtime IDs. The
// 64-bit counter is cut to its low 32 bits, so an ID can come back only after 2^32 documents.
NoteDocument::NoteDocument()
    : doc_id(GenerateID()),
      controller(GuiControllerBase::Default()),
      runtime_id_(static_cast<int>(static_cast<uint32_t>(++g_runtime_id_counter))) {
    SetModified(false);
    notes.reserve(50);
}

// The base copies the tree maps and CopyFrom the rest. controller and runtime_id_ have no default
// value, so CopyFrom must set both. file_monitor_ keeps its null default: a copy starts unwatched.
NoteDocument::NoteDocument(const NoteDocument& other) : DocTreeCache(other) {
    CopyFrom(other);
}

NoteDocument& NoteDocument::operator=(const NoteDocument& other) {
    // Assigning a document to itself must stop here, because CopyFrom would drop its own undo
    // actions and format object.
    if (this != &other) {
        // The monitor's user data is the runtime ID, which the copy replaces.
        StopFileMonitor();
        // The maps copied here hold indexes into the other document's notes, so they fit only once
        // CopyFrom has brought that vector over too.
        DocTreeCache::operator=(other);
        CopyFrom(other);
    }
    return *this;
}

NoteDocument::~NoteDocument() {
    StopFileMonitor();
    Close(false);
}

void NoteDocument::CopyFrom(const NoteDocument& other) {
    notes = other.notes;
    title = other.title;
    doc_id = other.doc_id;
    path = other.path;
    password = other.password;
    read_only = other.read_only;
    modified = other.modified;
    prop_modified = other.prop_modified;
    custom_properties = other.custom_properties;
    bookmarks = other.bookmarks;
    history = other.history;
    undo.Clear();
    deleted_note_ids = other.deleted_note_ids;
    deleted_attachment_ids = other.deleted_attachment_ids;
    last_note_index = other.last_note_index;
    current_note_index = other.current_note_index;
    export_options = other.export_options;
    report_progress = other.report_progress;
    load_limits = other.load_limits;
    clone_mode = other.clone_mode;
    keep_clones = other.keep_clones;
    converted_clones = other.converted_clones;
    custom_prop_counts = other.custom_prop_counts;
    tag_counts = other.tag_counts;
    anchors = other.anchors;
    icon_pictures = other.icon_pictures;
    next_icon_offset = other.next_icon_offset;
    note_icons = other.note_icons;
    newer_format = other.newer_format;
    newer_format_answer = other.newer_format_answer;
    no_newer_format_question = other.no_newer_format_question;
    plugin_document = other.plugin_document;
    external_change = other.external_change;
    file_monitor_allowed = other.file_monitor_allowed;
    last_save_time = other.last_save_time;
    load_time = other.load_time;
    controller = other.controller;
    // Two documents must never delete one format object: the copy has none.
    format_.reset();
    // Copied directly, since SetModified would count from this document's own number: a source
    // with 3 modifications gives a copy with 3.
    modification_count_ = other.modification_count_;
    batch_mode_ = other.batch_mode_;
    runtime_id_ = other.runtime_id_;
}

// --- State --------------------------------------------------------------------

void NoteDocument::Clear() {
    prop_modified = 0;
    modification_count_ = 0;
    export_options.linked_docs_as_html = false;
    export_options.linked_doc_folder.clear();
    clone_mode = 0;
    keep_clones = false;
    converted_clones.clear();
    deleted_note_ids.clear();
    deleted_attachment_ids.clear();
    custom_prop_counts.clear();
    tag_counts.clear();
    anchors.clear();
    newer_format = false;
    newer_format_answer = false;
    custom_properties.clear();
    // The icon list, the next offset and the note-to-offset map are reset together. An entry kept
    // in note_icons would name a picture that is gone, or a later one that got the same offset.
    icon_pictures.Clear();
    next_icon_offset = 1;
    note_icons.clear();
    title.clear();
    doc_id = GenerateID();
    notes.clear();
    history.Clear();
    bookmarks.Clear();
    undo.Clear();
    ClearTreeMaps();
}

// Without full, the tree maps and the document data stay as they were, so the maps must be rebuilt
// or cleared before anything looks up a note through them.
void NoteDocument::Close(bool full) {
    format_.reset();
    if (full) {
        Clear();
    } else {
        notes.clear();
    }
    path.clear();
    WipePassword(password);
    SetModified(false);
}

void NoteDocument::SetModified(bool flag) {
    modified = flag;
    // Each true adds one, even when the flag is already set: three calls with true give 3, and one
    // with false brings it back to 0.
    modification_count_ = flag ? modification_count_ + 1 : 0;
}

void NoteDocument::SetBatchMode(bool on) {
    batch_mode_ = on;
    if (on) {
        DropTreeOrder();  // batch insertions leave it; the end builds it anew
    } else {
        RebuildRecursiveIndex(0);
    }
}

void NoteDocument::ReserveNodes(int n) {
    // A negative count cast to size_t would become a huge number and make reserve throw.
    if (n > 0) {
        notes.reserve(static_cast<size_t>(n));
    }
}

int NoteDocument::GetFormat() const {
    return format_ ? format_->GetFormat() : 0;
}

bool NoteDocument::IsEncrypted() const {
    const int code = GetFormat();
    // The answer comes from the format object alone. A document that has a password but no format
    // object yet counts as not encrypted.
    return code == kFormatEncHtml || code == kFormatSqliteEnc;
}

FormatIO_DynamicBase* NoteDocument::GetDynamicFormat() const {
    if (!format_ || !format_->IsDynamic()) {
        return nullptr;
    }
    return dynamic_cast<FormatIO_DynamicBase*>(format_.get());
}

void NoteDocument::SetFormatIO(std::unique_ptr<FormatIO_Base> format) {
    // The former object is deleted here, so pointers obtained earlier from GetFormatIO or
    // GetDynamicFormat become invalid.
    format_ = std::move(format);
}

std::string NoteDocument::GenerateID() {
    return generate_note_id();
}

void NoteDocument::WipePassword(std::string& text) {
    if (!text.empty()) {
        // clear() only sets the length to 0 and leaves the characters in the buffer, and a plain
        // memset before it could be optimized away. The cleanse has to run while size() still
        // tells the full length.
        OPENSSL_cleanse(text.data(), text.size());
    }
    text.clear();
}

// --- Indexes --------------------------------------------------------------------

DocumentIterator::DocumentIterator(const NoteDocument& doc) : DocumentIterator(doc, doc.notes) {}

void NoteDocument::CollectTreeOrder(std::vector<int>& order, std::vector<int>* depths) const {
    CollectKeptOrder(notes, order, depths);
}

const TreeOrder* NoteDocument::GetTreeOrder() const {
    return KeptOrder(notes);
}

void NoteDocument::RebuildRecursiveIndex(int start) {
    RebuildRecursiveMaps(notes, start);
}

void NoteDocument::RebuildIDMaps() {
    DropTreeOrder();
    id_map.clear();
    child_map.clear();
    CheckpointEvery checkpoint(kNotesPerCheckpoint);
    for (int i = 0; i < GetNoteCount(); ++i) {
        checkpoint.Count();
        const NoteNode& note = notes[i];
        // emplace leaves an existing entry alone, which is how a repeated ID shows up. If notes 2
        // and 7 share one, the entry made for 2 is then changed to 7.
        auto [it, added] = id_map.emplace(note.id, i);
        if (!added) {
            debug_log(2, "Hash value the same for two different notes (ID2=%s)!\n",
                      note.id.c_str());
            it->second = i;
        }
        SetChildKey(note.parent_id, note.position, note.id);
    }
}

void NoteDocument::AssignNodes(const std::vector<NoteNode>& source) {
    if (&source != &notes) {
        notes = source;
    }
    if (!notes.empty()) {
        // The source may be a branch whose top note still names a parent outside the list. This
        // must come before RebuildIDMaps, which files notes by parent and position: a top note at
        // ("P", 3) is filed at ("", 0).
        notes[0].parent_id.clear();
        notes[0].position = 0;
    }
    RebuildIDMaps();
    // RebuildIDMaps leaves the counts alone, so they are taken afresh from the parent IDs. Three
    // top-level notes give child_counts[""] = 3.
    child_counts.clear();
    for (const NoteNode& note : notes) {
        ++child_counts[note.parent_id];
    }
    // Ranks of the notes that were here before would be wrong; they are
    // computed again on demand.
    recursive_to_note.clear();
    note_to_recursive.clear();
}

// --- Notes and clones -------------------------------------------------------------

NoteNode* NoteDocument::ResolveClone(int index, int* out_index) {
    if (out_index) {
        *out_index = -1;
    }
    if (!IsValidIdx(index)) {
        return nullptr;
    }
    NoteNode& note = notes[index];
    if (out_index) {
        *out_index = index;
    }
    if (!note.IsClone()) {
        return &note;
    }
    // Only one step is followed: if the source is itself a clone, that clone is returned. The
    // pointer goes into the notes vector and does not survive an insertion that makes the vector
    // grow.
    const int source = GetIdxFromID(note.clone_source_id);
    if (source >= 0) {
        if (out_index) {
            *out_index = source;
        }
        return &notes[source];
    }
    debug_log(2, "Note:'%s'(%s) is a clone of non-existing note:'%s'\n", note.id.c_str(),
              note.title.c_str(), note.clone_source_id.c_str());
    // A clone without its source stands for itself, with *out_index left at its own index, so
    // callers get null only for an invalid index.
    return &note;
}

NoteNode* NoteDocument::GetNode(int index, int fields, bool resolve_clone) {
    NoteNode* note = resolve_clone ? ResolveClone(index, nullptr)
                                   : (IsValidIdx(index) ? &notes[index] : nullptr);
    if (!note) {
        return nullptr;
    }
    if (fields != 0) {
        // The parts are fetched into the resolved note: asking for a clone with resolve_clone
        // fills its source and leaves the clone as it is.
        if (FormatIO_DynamicBase* dyn = GetDynamicFormat()) {
            dyn->FetchNodeInfo(*note, fields);
        }
    }
    return note;
}

void NoteDocument::LoadAllNodes() {
    CheckpointEvery checkpoint(kFetchesPerCheckpoint);
    for (int i = 0; i < GetNoteCount(); ++i) {
        checkpoint.Count();
        GetNode(i, kFieldAll, true);
    }
}

void NoteDocument::CheckClones() {
    CheckpointEvery checkpoint(kNotesPerCheckpoint);
    for (const NoteNode& note : notes) {
        checkpoint.Count();
        if (!note.IsClone()) {
            continue;
        }
        const int source = GetIdxFromID(note.clone_source_id);
        if (source < 0) {
            debug_log(2, "Note (%s)'%s' is a clone of non-existing note (%s)\n", note.id.c_str(),
                      note.title.c_str(), note.clone_source_id.c_str());
            continue;
        }
        // The counts add to what clone_ids already holds, so a second call on the same notes would
        // turn a 1 into a 2. Only the source's own set changes, never the vector, so the loop's
        // iterator stays valid.
        ++notes[source].clone_ids[note.id];
    }
}

void NoteDocument::OnNoteDeselected(int index, bool resolve_clone) {
    if (!IsValidIdx(index)) {
        return;
    }
    int second = -1;
    NoteNode* note = &notes[index];
    if (resolve_clone) {
        note = ResolveClone(index, &second);
    }
    // A clone shares its source's contents, so both indexes are checked. If note 5 is a clone of
    // note 2 and 2 is current, deselecting 5 with resolve_clone releases nothing.
    if (index == current_note_index || second == current_note_index) {
        return;
    }
    if (GetDynamicFormat()) {
        // The deselected note itself is emptied, even when it is a clone; its source keeps what it
        // has loaded. The picture release below works on the resolved note instead.
        notes[index].ClearContents(true);
        return;
    }
    debug_log(5, "NoteDocument::OnNoteDeselected: Unref images for note idx=%d\n", index);
    note->rich_text.pictures.ReleasePixbufs();
}
