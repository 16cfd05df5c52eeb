// The writer of the HTML document format: the file as a whole (Save,
// SaveToString, the head, the document comments and the note list). The
// notes themselves are written by html_writer_note.cpp, their texts by
// html_note_text.cpp, and an ".html" export by html_export.cpp.
//
// Layout of a document file (lines end with LF):
//   <!DOCTYPE Quillbox-File>            unless body only
//   <!--LastNote:N-->                   whole-document walks with a last note
//   <HTML> <HEAD> meta lines <TITLE> </HEAD>
//   <BODY>
//   <!--property:...-->                 document comments
//   <DL> per level, one DT (title) and DD (text) per note
//   </BODY> </HTML>
// Body-only output (the note texts of the REST API and the HTML hash) leaves
// out the DOCTYPE, the head and the BODY lines.

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include "document/document_iterator.h"
#include "document/document_walk.h"
#include "document/html/format_io_html.h"
#include "document/html/html_markup.h"
#include "document/io/io_layer_file64.h"
#include "document/io/io_layer_string.h"
#include "document/io/io_process.h"
#include "document/note_document.h"
#include "foundation/debug_log.h"
#include "foundation/handler_turn.h"
#include "foundation/paths.h"
#include "foundation/progress.h"
#include "foundation/text_helpers.h"

namespace {

// Notes written between two of the handler's checkpoints: some tens of
// microseconds each (a note's large text has checkpoints of its own).
constexpr int64_t kNotesPerCheckpoint = 8;

constexpr const char kHeadLines[] =
    "<HTML>\n<HEAD>\n"
    "<meta content=\"text/html;charset=UTF-8\" http-equiv=\"Content-Type\">\n"
    "<meta name=\"generator\" content=\"Quillbox Pro 4.3.4\">\n"
    "<meta name=\"format_version\" content=\"4.1.5\">\n";

std::string format_line(const char* format, long long value) {
    char buffer[96];
    snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

// The document comments of a whole-document write after its ID, one line
// each.
void append_document_comments(const NoteDocument& doc, std::vector<std::string>& lines) {
    if (doc.read_only) {
        lines.push_back("<!--property:read_only-->\n");
    }
    lines.push_back(format_line("<!--property:prop_modified=%lld-->\n",
                                static_cast<uint32_t>(doc.prop_modified)));
    lines.push_back(format_line("<!--property:note_count=%lld-->\n",
                                static_cast<uint32_t>(doc.GetNoteCount())));
    if (doc.export_options.write_bookmarks) {
        for (const Bookmark& bookmark : doc.bookmarks) {
            lines.push_back("<!--property:bookmark:" + bookmark.note_id + ";" + bookmark.title +
                            "-->\n");
        }
    }
    for (const auto& [name, value] : doc.custom_properties) {
        std::string escaped_name = name;
        std::string escaped_value = value;
        escape_html_text(escaped_name);
        escape_html_text(escaped_value);
        lines.push_back("<!--custom-property name=\"" + escaped_name + "\" value=\"" +
                        escaped_value + "\"-->\n");
    }
    for (const std::string& id : doc.deleted_note_ids) {
        lines.push_back("<!--property:note_deleted=" + id + "-->\n");
    }
    for (const std::string& id : doc.deleted_attachment_ids) {
        lines.push_back("<!--property:att_deleted=" + id + "-->\n");
    }
}

}  // namespace

void FormatIO_HTML::ResetWriteState() {
    result_ = 0;
    attachment_counter_ = 0;
    overwrite_confirmed_ = false;
    picture_counter_ = 0;
    frameset_ = false;
    heading_style_ = false;
    attachment_files_ = false;
    export_folder_path_.clear();
    export_folder_name_.clear();
    tab_text_.clear();
    pending_.clear();
    body_only_ = document && document->export_options.body_only;
}

bool FormatIO_HTML::WriteChunk(IOProcess& io, const std::string& text) {
    if (pending_.size() + text.size() < kOutputBuffer) {
        pending_ += text;
        return true;
    }
    // The buffer never grows past its size: the format object lives as long
    // as the open document, so a large note's text goes to the chain as it
    // is, after what is pending, and no copy of it stays behind.
    if (!FlushChunks(io)) {
        return false;
    }
    if (text.size() < kOutputBuffer) {
        pending_ = text;
        return true;
    }
    return WriteOut(io, text);
}

bool FormatIO_HTML::FlushChunks(IOProcess& io) {
    if (pending_.empty()) {
        return true;
    }
    const bool ok = WriteOut(io, pending_);
    pending_.clear();
    return ok;
}

bool FormatIO_HTML::WriteOut(IOProcess& io, const std::string& text) {
    const int written = io.WriteString(text);
    if (io.GetLayerCount() == 1 && written <= 0) {
        debug_log(4,
                  "HTML: writing failed, written %d byte out of %zu sized chunk. Total processed "
                  "bytes=%d (zlib=%d)\n",
                  written, text.size(), static_cast<int>(io.GetProcessedBytes()), 0);
        return false;
    }
    // A longer chain buffers, so its first stage cannot tell; a failure
    // further down is marked in the chain.
    return !io.HasFailed();
}

int FormatIO_HTML::Save(const std::string& path, const DocumentWalk& walk) {
    NoteDocument* doc = walk.GetDocument();
    debug_log(4, "HTML::Save Start (%d notes in a doc)\n", doc ? doc->GetNoteCount() : 0);

    // The file of an earlier load or save is let go: the output is created
    // anew (emptied when it exists) and kept open afterwards.
    if (kept_file_open_) {
        kept_file_.Unlock();
        kept_file_.Close();
        kept_file_open_ = false;
    }
    document = doc;
    output_path_ = path;
    ResetWriteState();
    attachment_files_ = doc && doc->export_options.attachment_files;

    IOProcess io(IOProcess::kModeWrite);
    // The document file stays open under a lock after the save: the chain
    // writes through it.
    if (!kept_file_.Open(path, kFileWrite | kFileShareRead | kFileCreate)) {
        debug_log(4, "HTML::Save End (err. opening output file)\n");
        return kSaveCannotOpen;
    }
    io.Push(std::make_unique<IOLayerFile64>(&kept_file_));
    kept_file_.Unlock();
    kept_file_.Lock(true);
    kept_file_open_ = true;

    // The frameset and heading layouts are export layouts; a document file
    // always gets the list layout, which is the one its reader reads.
    if (doc && export_mode) {
        frameset_ = doc->export_options.frameset;
        heading_style_ = doc->export_options.heading_style;
        const int prepared = PrepareExportFolder();
        if (prepared != kSaveOk) {
            result_ = prepared;
            kept_file_.Unlock();
            kept_file_.Lock(false);
            debug_log(4, "HTML::Save End\n");
            return result_;
        }
    }

    debug_log(4, "HTML::Save Start writing contents\n");
    result_ = kSaveOk;
    WriteContents(io, walk);
    io.Finalize();
    if ((result_ == kSaveOk || result_ == kSaveStyleSheetMissing) && io.HasFailed()) {
        result_ = kSaveWriteError;
    }
    debug_log(4, "HTML::Save End writing contents\n");

    if (result_ == kSaveCancelled || result_ == kSaveWriteError) {
        debug_log(4, "HTML::Save abort (cleanup)\n");
        io.Clear();
        kept_file_.Unlock();
        kept_file_.Close();
        kept_file_open_ = false;
        File64::Remove(path);
        debug_log(4, "HTML::Save End\n");
        return result_;
    }
    if (frameset_) {
        // No file of a frameset site stays open.
        kept_file_.Unlock();
        kept_file_.Close();
        kept_file_open_ = false;
    } else {
        kept_file_.Unlock();
        kept_file_.Lock(false);
    }
    debug_log(4, "HTML::Save End\n");
    return result_;
}

int FormatIO_HTML::SaveToString(std::string& out, NoteDocument* doc, const DocumentWalk& walk) {
    try {
        document = doc;
        ResetWriteState();
        IOProcess io(IOProcess::kModeWrite);
        IOLayerString* layer = io.Push(std::make_unique<IOLayerString>());
        result_ = kSaveOk;
        WriteContents(io, walk);
        io.Finalize();
        if (io.HasFailed()) {
            throw std::bad_alloc();  // the string stage fails only for memory
        }
        if (result_ == kSaveCancelled) {
            // A text cut short by the host's answer is no answer.
            return kSaveCancelled;
        }
        out = layer->TakeString();
        return kSaveOk;
    } catch (const std::bad_alloc&) {
        debug_log(2, "Out of memory when saving document to HTML string.\n");
        return kSaveOutOfMemory;
    }
}

bool FormatIO_HTML::WriteContents(IOProcess& io, const DocumentWalk& walk) {
    pending_.clear();
    bool ok = WriteAllContents(io, walk);
    if (!FlushChunks(io)) {
        if (result_ == kSaveOk || result_ == kSaveStyleSheetMissing) {
            result_ = kSaveWriteError;
        }
        ok = false;
    }
    return ok;
}

bool FormatIO_HTML::WriteAllContents(IOProcess& io, const DocumentWalk& walk_in) {
    if (!document) {
        debug_log(3, "ERROR: document pointer missing!\n");
        result_ = kSaveWriteError;  // nothing was written: no success to report
        return false;
    }
    NoteDocument& doc = *document;
    DocumentWalk walk = walk_in;  // stepped here; the caller's walk stays
    if (doc.export_options.tab_width < 1) {
        doc.export_options.tab_width = 4;
    }
    if (export_mode) {
        // Only exported text uses it. Bounded: the width comes from the
        // document.
        const int width = std::min(doc.export_options.tab_width, 64);
        tab_text_.clear();
        for (int i = 0; i < width; ++i) {
            tab_text_ += "&nbsp;";
        }
    }
    if (report_progress) {
        SetTotalSize(walk.GetCount());
    }
    if (!WriteHeader(io, walk)) {
        return false;
    }
    if (export_mode) {
        return WriteExportContents(io, walk);
    }

    walk.Rewind();
    const bool style_sheet = !doc.export_options.css_path.empty();
    const bool content_division = style_sheet && !frameset_;
    if (content_division && !WriteChunk(io, "<div class=\"qb_content\">\n")) {
        result_ = kSaveWriteError;
        return false;
    }
    DocumentIterator iterator(doc);
    WriteNotes(iterator, io, walk, false, style_sheet);
    if (result_ != kSaveOk) {
        debug_log(5, "HTML::Save write contents (exit on err.)\n");
        return false;
    }
    if ((content_division && !WriteChunk(io, "</div>\n")) ||
        (!body_only_ && !frameset_ && !WriteChunk(io, "</BODY>\n</HTML>\n"))) {
        result_ = kSaveWriteError;
        return false;
    }
    return true;
}

bool FormatIO_HTML::WriteHeader(IOProcess& io, const DocumentWalk& walk) {
    if (export_mode) {
        return WriteExportHeader(io, walk);
    }
    NoteDocument& doc = *document;
    std::string head;
    if (!body_only_) {
        head += alternative_type ? "<!DOCTYPE Inkharbor-File>\n" : "<!DOCTYPE Quillbox-File>\n";
        if (!plain_mode && walk.GetType() == kWalkAll && doc.last_note_index >= 0) {
            head += format_line("<!--LastNote:%lld-->\n", doc.last_note_index);
        }
        head += kHeadLines;
        if (!plain_mode && !doc.title.empty()) {
            // Escaped: the reader decodes the title, so "<" or "&amp;" in a
            // title come back as they were.
            std::string title = doc.title;
            escape_html_text(title);
            head += "<TITLE>" + title + "</TITLE>\n";
        }
        head += "</HEAD>\n";
    }
    if (!WriteChunk(io, head) ||
        (!body_only_ && (!WriteChunk(io, "<BODY") || !WriteChunk(io, ">\n")))) {
        result_ = kSaveWriteError;
        return false;
    }

    if (!plain_mode) {
        std::vector<std::string> comments = {"<!--property:UID=" + doc.doc_id + "-->\n"};
        if (walk.GetType() == kWalkAll) {
            append_document_comments(doc, comments);
        }
        for (const std::string& line : comments) {
            if (!WriteChunk(io, line)) {
                result_ = kSaveWriteError;
                return false;
            }
        }
    }

    // The title division of a styled page.
    if (!doc.export_options.css_path.empty() && walk.GetType() != kWalkBranch &&
        walk.GetType() != kWalkNode && !frameset_) {
        std::string title = doc.title;
        replace_char(title, '\n', ' ');
        if (title.empty()) {
            title = get_base_name(doc.path.c_str());
        }
        if (!title.empty()) {
            escape_html_text(title);
            if (!WriteChunk(io, "\n<div class=\"qb_title\"><h1>" + title + "</h1></div>\n")) {
                result_ = kSaveWriteError;
                return false;
            }
        }
    }
    return true;
}

void FormatIO_HTML::WriteNotes(DocumentIterator& iterator, IOProcess& io, DocumentWalk& walk,
                               bool export_mode_flag, bool style_sheet) {
    NoteDocument& doc = *document;
    int count = 0;
    int previous_depth = -1;
    // A whole-document walk from its start: the notes in depth-first order.
    // A note has children exactly when the next one is deeper, and the lists
    // that end after it are the levels the next one climbs (to the top after
    // the last note).
    const std::vector<int>* order = nullptr;
    size_t rank = 0;
    if (walk.GetType() == kWalkAll && !walk.GetWrap() && walk.GetCurrent() < 0 &&
        walk.GetTreeRank(walk.GetStart()) >= 0) {
        order = &walk.GetTreeOrder();
        rank = static_cast<size_t>(walk.GetTreeRank(walk.GetStart()));
    }
    CheckpointEvery checkpoint(kNotesPerCheckpoint);
    for (;;) {
        checkpoint.Count();
        int index = -1;
        NotePlace place;
        if (order) {
            if (rank >= order->size()) {
                break;
            }
            index = (*order)[rank++];
            place.depth = walk.GetRelativeDepth(index);
            const int next_depth = rank < order->size() ? walk.GetRelativeDepth((*order)[rank]) : 0;
            place.has_children = next_depth > place.depth;
            place.closers = place.has_children ? 0 : place.depth - next_depth;
        } else {
            index = walk.Next();
            if (index < 0) {
                break;
            }
            place = PlaceInTree(walk, iterator, index);
        }
        if (walk.GetType() == kWalkAll) {
            const int rank = iterator.GetRecursiveIdx(index);
            if (rank != count) {
                debug_log(2,
                          "Note with idx %d (ID: %s, [%s]) has wrong recidx: %d (calculated: %d)\n",
                          index, doc.notes[index].id.c_str(), doc.notes[index].title.c_str(), count,
                          rank);
            }
        }
        if (report_progress) {
            SetCurrentSize(count);
        }
        if (g_progress_abort) {
            result_ = kSaveCancelled;
            return;
        }
        ++count;
        if (count % 100 == 0) {
            debug_log(5, "Save progress: %d / %d\n", g_progress_current_size.load(),
                      g_progress_total_size.load());
        }
        WriteNote(iterator, io, walk, previous_depth, index, place, export_mode_flag, style_sheet,
                  false);
        if (result_ == kSaveWriteError || result_ == kSaveCancelled) {
            return;
        }
    }
    if (count != doc.GetNoteCount()) {
        debug_log(5, "Wrote %d notes (out of total %d notes in document)\n", count,
                  doc.GetNoteCount());
    }
    if (walk.GetType() == kWalkAll && count > 0 && !plain_mode && !heading_style_ && !frameset_ &&
        !WriteChunk(io, "</DL>\n")) {
        result_ = kSaveWriteError;
    }
}
