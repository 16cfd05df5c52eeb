// The HTML reader's entry points and the steps every read shares: starting
// a read, feeding a file or a text to the tokenizer, and the repairs after
// the read.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "document/heap_bytes.h"
#include "document/html/format_io_html.h"
#include "document/io/io_layer_file64.h"
#include "document/io/io_process.h"
#include "document/note_document.h"
#include "foundation/debug_log.h"
#include "foundation/file64.h"
#include "foundation/handler_turn.h"
#include "foundation/progress.h"

namespace {

// Pieces in which a file and a text are fed to the tokenizer; a file's are
// the read's checkpoints of its memory.
constexpr int kFileChunk = 10000;
static_assert(kFileChunk <= FormatIO_HTML::kMeteredInput, "a checkpoint at least every piece");
constexpr int kTextChunk = 4024;
// Above this size a file reserves one note per kBytesPerReservedNote bytes.
constexpr int64_t kReserveThreshold = 2000000;
constexpr int64_t kBytesPerReservedNote = 2000;

}  // namespace

void FormatIO_HTML::BeginRead(NoteDocument* doc, int insert_index, const std::string& path,
                              int64_t input_size) {
    HTMLParser::Reset();
    document = doc;
    duplicate_ids_.clear();
    span_kinds_.clear();
    paragraph_kinds_.clear();
    note_properties_.owner = -2;
    document_properties_.owner = -2;
    first_new_note_ = doc->GetNoteCount();
    doc_title_text_.clear();
    in_script_ = false;
    // Indexes left from an earlier read may belong to another document.
    current_note_ = -1;
    note_pending_ = false;
    parent_note_ = doc->IsValidIdx(insert_index) ? insert_index : -1;
    path_ = path;
    input_size_ = std::max<int64_t>(input_size, 0);
    input_size_known_ = true;
    text_end_ = 0;
    ResetTagIndex();
    if (plain_mode) {
        read_target_ = kReadNoteText;
    }
    StartMeter();
    // Notes are appended in depth-first order; the recursive maps are built
    // once when the read ends instead of after every note.
    batch_mode_before_ = doc->IsBatchMode();
    doc->SetBatchMode(true);
}

void FormatIO_HTML::RestoreBatchMode() {
    if (document && !batch_mode_before_) {
        document->SetBatchMode(false);
    }
}

void FormatIO_HTML::StopRead(bool fresh) {
    RestoreBatchMode();
    HTMLParser::Reset();
    ReleaseReadBuffers();
    if (fresh && document) {
        document->Clear();
        document->notes.shrink_to_fit();
    }
}

int FormatIO_HTML::EndRead(bool file_read) {
    HTMLParser::Flush();
    if (MemoryStopped()) {
        RestoreBatchMode();
        return kLoadNoResources;
    }
    if (!foreign_ && start_tags_seen_ == 0) {
        RestoreBatchMode();
        return kLoadNotDocument;
    }
    if (!FinishRead(file_read)) {
        RestoreBatchMode();
        return kLoadNoResources;
    }
    return kLoadOk;
}

bool FormatIO_HTML::FinishRead(bool file_read) {
    NoteDocument* doc = document;
    if (note_pending_) {
        InsertPendingNote(std::string());  // a last DT without anchor
    }
    // The tag index served the last note's reading only: its room goes to
    // the repairs.
    ResetTagIndex();
    for (std::vector<int>& list : pair_tags_) {
        std::vector<int>().swap(list);
    }
    std::vector<int>().swap(tag_offset_max_);
    if (MemoryStopped() || !MeterFinish()) {
        return false;
    }
    if (file_read) {
        FinishCurrentNote();
        RestoreBatchMode();
        doc->CheckClones();
        RemapDuplicateIds();
        AutoFixDocument();
        if (FormatIO_DynamicBase* dyn = doc->GetDynamicFormat()) {
            dyn->SaveDocumentData();
        }
        // Room was reserved from the file's size or its note count: what
        // the notes did not take goes back (a note's record is near 1 KB),
        // where it is much: the move takes as much again for a moment.
        if (ShouldShrinkNotes()) {
            doc->notes.shrink_to_fit();
        }
    } else {
        RestoreBatchMode();
        doc->CheckClones();
        FinishCurrentNote();
        AutoFixDocument();
    }
    ReleaseReadBuffers();
    MeterDone();
    return true;
}

void FormatIO_HTML::ReleaseReadBuffers() {
    for (std::string* text : {&pending_parent_id_, &doc_title_text_, &href_, &link_text_,
                              &attachment_title_, &attachment_hash_, &attachment_code_}) {
        std::string().swap(*text);
    }
    duplicate_ids_.clear();
    for (PropertyIndex* index : {&note_properties_, &document_properties_}) {
        index->owner = -2;
        std::unordered_map<std::string, size_t>().swap(index->places);
    }
    for (std::vector<int>& list : pair_tags_) {
        std::vector<int>().swap(list);
    }
    std::vector<int>().swap(tag_offset_max_);
    span_kinds_.clear();
    std::vector<int>().swap(paragraph_kinds_);
}

void FormatIO_HTML::ReleaseKeptFile() {
    if (!kept_file_open_) {
        return;
    }
    kept_file_.Unlock();
    kept_file_.Close();
    kept_file_open_ = false;
}

int FormatIO_HTML::OpenLoadFile(File64& file, const std::string& path, bool& keep) {
    keep = false;
    if (file.Open(path, kFileRead | kFileWrite | kFileShareRead | kFileOpenExisting)) {
        keep = file.Lock(false);
        return kLoadOk;
    }
    if (!File64::Exists(path)) {
        return kLoadNotFound;
    }
    if (!file.Open(path, kFileRead | kFileShareRead | kFileShareWrite | kFileOpenExisting)) {
        return File64::IsOutOfResources(file.GetOpenError()) ? kLoadNoResources : kLoadLocked;
    }
    return kLoadOk;
}

int FormatIO_HTML::Load(const std::string& path, NoteDocument* doc, int insert_index) {
    if (!doc) {
        return kLoadFailed;
    }
    ReleaseKeptFile();

    IOProcess chain(IOProcess::kModeRead);
    IOLayerFile64* layer = chain.Push(std::make_unique<IOLayerFile64>());
    File64& file = layer->GetFile();
    bool keep = false;
    const int opened = OpenLoadFile(file, path, keep);
    if (opened != kLoadOk) {
        return opened;
    }
    const int64_t size = file.GetSize();

    // A read into a fresh document is undone by emptying it again.
    const bool fresh = insert_index < 0 && doc->IsEmpty() && doc->GetFormatIO() == nullptr;
    BeginRead(doc, insert_index, path, size);
    // The notes a large file may hold are reserved ahead: a speed-up, and
    // fewer moves of the notes. Not for a read whose memory is bounded: room
    // guessed from the size would count against the bound for notes that
    // may never come; the file's note_count reserves what it holds.
    if (size > kReserveThreshold && !meter_.bounded()) {
        const int64_t notes = std::min<int64_t>(size / kBytesPerReservedNote, INT32_MAX);
        doc->ReserveNodes(static_cast<int>(notes));
    }
    if (report_progress) {
        SetTotalSize(static_cast<int>(std::min<int64_t>(size, INT32_MAX)));
    }

    std::vector<char> buffer(kFileChunk);
    int64_t done = 0;
    for (;;) {
        if (report_progress) {
            SetCurrentSize(static_cast<int>(std::min<int64_t>(done, INT32_MAX)));
        }
        if (g_progress_abort) {
            RestoreBatchMode();
            return kLoadAborted;
        }
        bool more = false;
        const int n = chain.Process(buffer.data(), kFileChunk, more);
        if (n < 0) {
            // A failing read is not the end of the file: the document would
            // silently lose what follows.
            debug_log(3, "HTML::Load read error after %lld bytes: %s\n",
                      static_cast<long long>(done), path.c_str());
            RestoreBatchMode();
            return kLoadUnreadable;
        }
        if (n > 0) {
            Parse(buffer.data(), n);
            done += n;
        }
        if (!MeterRead()) {
            debug_log(3, "HTML::Load: out of memory for the document after %lld bytes: %s\n",
                      static_cast<long long>(done), path.c_str());
            StopRead(fresh);
            return kLoadNoResources;
        }
        if (!more) {
            break;
        }
    }

    const int result = EndRead(true);
    if (result == kLoadNoResources) {
        StopRead(fresh);
    }
    if (result == kLoadOk && keep) {
        kept_file_ = std::move(file);
        kept_file_open_ = true;
    }
    return result;
}

int FormatIO_HTML::LoadFromString(const std::string& text, NoteDocument* doc) {
    if (!doc) {
        return kLoadFailed;
    }
    ReleaseKeptFile();
    BeginRead(doc, -1, path_, static_cast<int64_t>(text.size()));
    // A client's note text is read here, with no load budget to check in:
    // the handler's checkpoint comes after each chunk (some tens of
    // microseconds of reading).
    for (size_t at = 0; at < text.size(); at += kTextChunk) {
        const size_t n = std::min<size_t>(kTextChunk, text.size() - at);
        Parse(text.data() + at, static_cast<int>(n));
        handler_checkpoint();
    }
    return EndRead(false);
}

void FormatIO_HTML::FinishCurrentNote() {
    NoteDocument* doc = document;
    if (!doc || !CurrentNote()) {
        return;
    }
    bool resolved = false;
    if (FormatIO_DynamicBase* dyn = doc->GetDynamicFormat()) {
        NoteNode& note = doc->notes[current_note_];
        if (note.IsClone()) {
            dyn->UpdateNode(note, kFieldTitle | kFieldProperties, false, nullptr);
            if (doc->GetIdxFromID(note.clone_source_id) >= 0) {
                NoteNode* source = doc->ResolveClone(current_note_, nullptr);
                if (source) {
                    dyn->UpdateNode(*source,
                                    kFieldText | kFieldLinks | kFieldTags | kFieldProperties |
                                        kFieldFormatting | kFieldTask | kFieldCustomProperties |
                                        kFieldPictureList | kFieldAnchors,
                                    false, nullptr);
                }
                resolved = true;
            }
        } else {
            dyn->UpdateNode(note,
                            kFieldText | kFieldTitle | kFieldLinks | kFieldTags | kFieldProperties |
                                kFieldFormatting | kFieldTask | kFieldCustomProperties |
                                kFieldPictureList | kFieldAnchors,
                            false, nullptr);
        }
    }
    doc->OnNoteDeselected(current_note_, resolved);
}

void FormatIO_HTML::RemapDuplicateIds() {
    if (duplicate_ids_.empty() || !document) {
        return;
    }
    NoteDocument& doc = *document;
    FormatIO_DynamicBase* dyn = doc.GetDynamicFormat();
    auto mapped = [this](const std::string& id) -> const std::string* {
        auto it = duplicate_ids_.find(id);
        return it == duplicate_ids_.end() ? nullptr : &it->second;
    };

    // The anchor map belongs to the document, not to a note: one pass over
    // it does what repeating it for every note would.
    bool anchors_changed = false;
    for (auto& [name, note_id] : doc.anchors) {
        if (const std::string* to = mapped(note_id)) {
            note_id = *to;
            anchors_changed = true;
        }
    }

    for (int i = first_new_note_; i < doc.GetNoteCount(); ++i) {
        NoteNode& note = doc.notes[i];
        int fields = 0;
        if (!note.clone_source_id.empty()) {
            if (const std::string* to = mapped(note.clone_source_id)) {
                // The clone was counted with the note that kept the ID; it
                // belongs to the renamed one.
                const int old_source = doc.GetIdxFromID(note.clone_source_id);
                if (old_source >= 0) {
                    doc.notes[old_source].clone_ids.erase(note.id);
                }
                note.clone_source_id = *to;
                const int new_source = doc.GetIdxFromID(*to);
                if (new_source >= 0) {
                    ++doc.notes[new_source].clone_ids[note.id];
                }
                fields |= kFieldProperties;
            }
        }
        std::vector<std::string> renamed_clones;
        for (const auto& [clone_id, count] : note.clone_ids) {
            if (mapped(clone_id)) {
                renamed_clones.push_back(clone_id);
            }
        }
        for (const std::string& clone_id : renamed_clones) {
            const std::string to = *mapped(clone_id);
            note.clone_ids.erase(clone_id);
            ++note.clone_ids[to];
            fields |= kFieldProperties;
        }
        if (note.title_link.url.empty()) {
            if (const std::string* to = mapped(note.title_link.note_id)) {
                note.title_link.note_id = *to;
                fields |= kFieldLinks;
            }
        }
        for (int k = 0; k < note.rich_text.links.GetCount(); ++k) {
            LinkInfo& link = note.rich_text.links[k];
            if (!link.url.empty()) {
                continue;
            }
            if (const std::string* to = mapped(link.note_id)) {
                link.note_id = *to;
                fields |= kFieldLinks;
            }
        }
        if (i == first_new_note_ && anchors_changed) {
            fields |= kFieldAnchors;
        }
        if (dyn && fields != 0) {
            dyn->UpdateNode(note, fields, false, nullptr);
        }
    }
}

void FormatIO_HTML::AutoFixDocument() {
    debug_log(4, "AutoFixDocument\n");
    for (NoteNode& note : document->notes) {
        note.AutoFix(document->GetFormatIO());
    }
    debug_log(4, "AutoFixDocument end\n");
}

bool FormatIO_HTML::IsReadOnly() {
    if (!kept_file_open_) {
        return true;
    }
    if (kept_file_.IsLocked()) {
        return false;
    }
    if (kept_file_.Lock(true)) {
        kept_file_.Unlock();
        return false;
    }
    return true;
}

bool FormatIO_HTML::NeedsHashUpdate() {
    if (!document) {
        return false;
    }
    for (const NoteNode& note : document->notes) {
        if (note.IsClone()) {
            continue;
        }
        if (!note.rich_text.GetText().empty() &&
            (note.text_hash.empty() || note.html_hash.empty())) {
            return true;
        }
        for (const AttachmentInfo& att : note.attachments) {
            if (att.code.empty() || (att.size > 0 && att.hash.empty())) {
                return true;
            }
        }
    }
    return false;
}
