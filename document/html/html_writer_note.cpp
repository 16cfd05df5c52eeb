// One note of the HTML document layout: the list opening, the title line
// (DT), the note comments, the inline attachments, the text (DD) and the
// list closers; with the differences of an export.
//
// A note's parts are assembled in memory and written as one chunk, so a
// document is written in a number of chunks proportional to its notes.

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "document/color_text.h"
#include "document/document_iterator.h"
#include "document/document_walk.h"
#include "document/html/format_io_html.h"
#include "document/html/html_markup.h"
#include "document/io/io_process.h"
#include "document/note_document.h"
#include "document/string_parts.h"
#include "foundation/base64.h"
#include "foundation/debug_log.h"
#include "foundation/handler_turn.h"
#include "foundation/paths.h"
#include "foundation/text_helpers.h"

namespace {

// Seconds since 1970 as the format stores them: the low 32 bits, signed.
long long low32(int64_t seconds) {
    return static_cast<int32_t>(static_cast<uint32_t>(seconds));
}

// A title for the title line: CR LF and CR become LF, escaped, and every LF
// a "<BR>\n".
std::string title_line_text(const std::string& title) {
    std::string text = title;
    replace_all(text, "\r\n", "\r");
    replace_char(text, '\r', '\n');
    escape_html_text(text);
    replace_all(text, "\n", "<BR>\n");
    return text;
}

// The document's clone handling modes (the host's answers to the clone
// question). Other values write every clone as a clone without asking.
constexpr int kCloneModeAsk = 0;
constexpr int kCloneModeFirstAsOriginal = 1;  // the first clone met becomes the original
constexpr int kCloneModeAllOriginals = 2;
constexpr int kCloneModeWithText = 4;  // clones written as clones keep their text

// An attachment's bytes encoded between two of the handler's checkpoints:
// whole lines of the encoding (54 bytes make a line of 72 characters), so
// that the parts' encodings join into the whole's.
constexpr int kAttachmentPart = 54 * 4096;

// The scheme of file links.
constexpr std::string_view kFileScheme = "file://";

// The deepest heading level of an export with headings.
constexpr int kMaxHeadingLevel = 6;

// The opening of the list a note at `depth` goes down into.
std::string list_opening(const DocumentWalk& walk, int depth, bool export_mode, bool style_sheet) {
    if (!(export_mode && style_sheet)) {
        return "<DL>\n";
    }
    const bool own_level = walk.GetType() == kWalkBranch || walk.GetType() == kWalkDescendants;
    std::string open;
    append_number(open, "<DL class=\"qb_level%02lld\">\n", own_level ? depth : depth + 1);
    return open;
}

// Loads the parts of the note at note_index a database document keeps on
// demand: `content` (whose text is written; the source's for a clone) with
// what the write needs, and `own`, the note itself, whose comments a clone
// writes. False when either is missing.
bool load_note_parts(NoteDocument& doc, int note_index, bool comments, bool attachments,
                     NoteNode*& own, NoteNode*& content) {
    int fields = kFieldText | kFieldPictures | kFieldLinks | kFieldFormatting | kFieldAnchors;
    if (comments) {
        fields |= kFieldTags | kFieldCustomProperties;
    }
    if (attachments) {
        fields |= kFieldAttachments;
    }
    content = doc.GetNode(note_index, fields, true);
    own = doc.GetNode(note_index, 0, false);
    if (own && own->IsClone() && comments) {
        doc.GetNode(note_index, kFieldTags | kFieldCustomProperties, false);
    }
    return own && content;
}

// Lets the host see and change the markup of a note of an export.
void fire_note_written(NoteDocument& doc, const DocumentWalk& walk, const NoteNode& note,
                       std::string& markup) {
    GuiEventTexts& hook = gui_event_texts();
    hook.note_text = &markup;
    hook.note_id = note.id;
    const int start = walk.GetStart();
    hook.walk_start_id = doc.IsValidIdx(start) ? doc.notes[start].id : std::string();
    doc.controller->FireEvent(kGuiEventNoteWritten);
    hook.Reset();
}

// The title as the title line shows it; an export lets the host change it
// first and shows it on one line.
std::string note_title_text(NoteDocument& doc, const NoteNode& note, bool export_mode) {
    if (!export_mode) {
        return title_line_text(note.title);
    }
    std::string title = note.title;
    GuiEventTexts& hook = gui_event_texts();
    hook.title_text = &title;
    doc.controller->FireEvent(kGuiEventTitleWriting);
    hook.Reset();
    replace_char(title, '\n', ' ');
    escape_html_text(title);
    return title;
}

// The opening A tag of the note's own link; empty without one. A link to a
// note that is missing shows the export's link warning when it has one.
std::string title_link_opening(const NoteDocument& doc, const NoteNode& note, bool export_mode,
                               bool link_warning) {
    if (!note.title_link.HasTarget()) {
        return std::string();
    }
    const LinkInfo& link = note.title_link;
    if (export_mode && link_warning && link.url.empty() && !link.note_id.empty() &&
        doc.GetIdxFromID(link.note_id) < 0) {
        return "<A href=\"javascript:;\" onclick=\"LinkWarning()\">";
    }
    std::string href = link.url;
    if (!link.note_id.empty()) {
        href += "#" + link.note_id;
    }
    return "<A href=\"" + escape_attribute_value(href) + "\">";
}

// The spans of the note's own title colours and font; returns how many
// were opened.
int append_title_spans(const NoteNode& note, std::string& out) {
    int spans = 0;
    if (note.use_custom_text_color) {
        out += "<span style=\"color:";
        out += color_to_text(note.custom_text_color);
        out += "\">";
        ++spans;
    }
    if (note.use_custom_bkg_color) {
        out += "<span style=\"background-color:";
        out += color_to_text(note.custom_bkg_color);
        out += "\">";
        ++spans;
    }
    if (note.use_custom_font) {
        out += "<span style=\"font:" + escape_attribute_value(note.custom_font) + "\">";
        ++spans;
    }
    return spans;
}

// Appends the note comments, "<!--" key value "-->\n" each: every note has
// several, so numbers are written without printf.
class CommentLines {
  public:
    explicit CommentLines(std::string& out) : out_(out) {}
    void Line(const std::string& text) { out_ += "<!--" + text + "-->\n"; }
    void Number(const char* key, long long value) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        out_ += "<!--";
        out_ += key;
        out_.append(digits, end);
        out_ += "-->\n";
    }

  private:
    std::string& out_;
};

// An icon file inside the document's folder is written relative to it.
void append_icon_comment(const NoteDocument& doc, const NoteNode& note, CommentLines& lines) {
    if (note.icon_type == kIconFile) {
        std::string value = note.icon_info;
        const std::string folder = folder_of(doc.path);
        if (value.size() > folder.size() &&
            strncase_compare(value.c_str(), folder.c_str(), folder.size()) == 0) {
            value.erase(0, folder.size());
            replace_char(value, '\\', '/');
        }
        lines.Line("property:icon_file=" + value);
    } else if (note.icon_type >= 0) {
        lines.Line("property:icon_internal=" + note.icon_info);
    }
}

// The task's comments; the times that are not set are left out.
void append_task_comments(const Task& task, CommentLines& lines) {
    const std::pair<const char*, const Timestamp*> times[] = {
        {"task:date_created=", &task.date_created},
        {"task:date_due=", &task.date_due},
        {"task:date_completed=", &task.date_completed},
        {"task:date_expire=", &task.date_expire},
        {"task:date_last_acknowledged=", &task.date_last_acknowledged},
    };
    for (const auto& [key, time] : times) {
        if (task_time_set(*time)) {
            lines.Number(key, low32(time->GetTime()));
        }
    }
    lines.Number("task:priority=", task.priority);
    lines.Number("task:status=", task.status);
    if (!task.alarm_sound.empty()) {
        lines.Line("task:sound_file=" + task.alarm_sound);
    }
    if (!task.script_path.empty()) {
        lines.Line("task:script_path=" + task.script_path);
    }
    lines.Number("task:repeating=", task.repeat);
}

void append_custom_property_comments(const NoteNode& note, CommentLines& lines) {
    for (const auto& [name, value] : note.custom_properties) {
        std::string escaped_name = name;
        std::string escaped_value = value;
        escape_html_text(escaped_name);
        escape_html_text(escaped_value);
        lines.Line("custom-property name=\"" + escaped_name + "\" value=\"" + escaped_value + "\"");
    }
}

}  // namespace

bool FormatIO_HTML::DecideClone(const DocumentWalk& walk, int /*note_index*/, NoteNode& note,
                                bool& as_original, std::string& clone_source) {
    NoteDocument& doc = *document;
    as_original = false;
    clone_source = note.clone_source_id;
    if (export_mode) {
        // A page shows every clone with its source's text.
        as_original = true;
        clone_source.clear();
        return true;
    }
    const bool outside = walk.GetType() != kWalkAll && !NoteWithinWalk(walk, note.clone_source_id);
    if (!outside || doc.keep_clones) {
        return true;  // written as a clone
    }
    if (doc.clone_mode == kCloneModeAsk && !plain_mode) {
        debug_log(3, "Note [%s](%s) is clone of [%s] which is not being exported, convert?\n",
                  note.id.c_str(), note.title.c_str(), note.clone_source_id.c_str());
        const int answer = doc.controller->AskConvertClone(note.title);
        if (answer < 0) {
            return false;
        }
        doc.clone_mode = answer;
    }
    if (doc.clone_mode == kCloneModeAllOriginals) {
        as_original = true;
        clone_source.clear();
    } else if (doc.clone_mode == kCloneModeFirstAsOriginal) {
        // The first clone met of a source that is not written becomes an
        // original; the later ones become its clones.
        std::string& first = doc.converted_clones[note.clone_source_id];
        if (first.empty() || first == note.id) {
            if (first.empty()) {
                first = note.id;
                debug_log(3,
                          "Note [%s](%s) is clone of [%s] which is not being exported/missing, "
                          "make an original note from it.\n",
                          note.id.c_str(), note.title.c_str(), note.clone_source_id.c_str());
            }
            as_original = true;
            clone_source.clear();
        } else {
            clone_source = first;
            debug_log(3,
                      "Note [%s](%s) is clone of [%s] which is not being exported/missing, make "
                      "an original note from it.\n",
                      note.id.c_str(), note.title.c_str(), note.clone_source_id.c_str());
        }
    }
    return true;
}

FormatIO_HTML::NotePlace FormatIO_HTML::PlaceInTree(const DocumentWalk& walk,
                                                    DocumentIterator& iterator, int note_index) {
    NotePlace place;
    place.depth = walk.GetRelativeDepth(note_index);
    place.has_children = iterator.GetChildCount(walk.GetDocument()->notes[note_index].id) > 0;
    return place;
}

void FormatIO_HTML::WriteNote(DocumentIterator& iterator, IOProcess& io, const DocumentWalk& walk,
                              int& previous_depth, int note_index, const NotePlace& place,
                              bool export_mode_flag, bool style_sheet, bool title_note) {
    NoteDocument& doc = *document;
    const int depth = place.depth;
    const bool lists = !plain_mode && !heading_style_ && !frameset_;

    // One list opens per level going down.
    if (lists && !title_note && depth > previous_depth &&
        !WriteChunk(io, list_opening(walk, depth, export_mode_flag, style_sheet))) {
        result_ = kSaveWriteError;
        return;
    }
    previous_depth = depth;

    const bool comments = !export_mode_flag && !plain_mode;
    const bool inline_attachments = comments && !doc.export_options.no_attachments;
    NoteNode* own = nullptr;
    NoteNode* content = nullptr;
    if (!load_note_parts(doc, note_index, comments, inline_attachments || export_mode_flag, own,
                         content)) {
        return;
    }
    NoteNode& note = *own;

    std::string page;  // a frameset site writes every note into a page of its own
    if (frameset_ && !BeginFramesetPage(note, page)) {
        return;  // passed over, or the page ended early (result 6)
    }

    std::string text_out;
    if (!plain_mode) {
        WriteNoteTitle(walk, iterator, note, export_mode_flag, style_sheet, depth, note_index,
                       title_note, text_out);
    }

    bool as_original = true;
    std::string clone_source;
    if (note.IsClone() && !DecideClone(walk, note_index, note, as_original, clone_source)) {
        result_ = kSaveCancelled;
        return;
    }

    if (comments) {
        WriteNoteProperties(note, as_original ? std::string() : clone_source, text_out);
        if (inline_attachments) {
            WriteAttachments(*content, false, text_out);
            if (result_ == kSaveWriteError) {
                return;
            }
        }
    }

    // A clone written as a clone has no text of its own (unless its mode
    // keeps it).
    std::string text;
    if (!note.IsClone() || as_original || doc.clone_mode == kCloneModeWithText) {
        text = NoteTextToHtml(*content, export_mode_flag, iterator, walk);
    }
    if (!AppendNoteDefinition(walk, iterator, note_index, place, *content, text, export_mode_flag,
                              style_sheet, title_note, text_out)) {
        return;
    }

    if (export_mode_flag) {
        fire_note_written(doc, walk, note, text_out);
    }
    if (frameset_) {
        page += text_out;
        page += "\n</BODY>\n</HTML>\n";
        EndFramesetPage(note, page);
        return;
    }
    if (!WriteChunk(io, text_out)) {
        result_ = kSaveWriteError;
    }
}

bool FormatIO_HTML::AppendNoteDefinition(const DocumentWalk& walk, DocumentIterator& iterator,
                                         int note_index, const NotePlace& place, NoteNode& content,
                                         const std::string& text, bool export_mode_flag,
                                         bool style_sheet, bool title_note, std::string& out) {
    const bool lists = !plain_mode && !heading_style_ && !frameset_;
    const bool has_children = place.has_children;
    if (export_mode_flag) {
        if (!heading_style_ && !style_sheet && !content.IsEmpty(false)) {
            out += "<BR>\n";
        }
        if (title_note && !content.IsEmpty(true)) {
            out += "<div class=\"qb_intro\">";
        }
    }
    if (lists && !title_note && (export_mode_flag || has_children || !text.empty())) {
        out += "<DD>\n";
    }
    if (content.use_custom_note_bkg_color) {
        out += "<DIV class=\"note_bkg\" style=\"background-color:";
        out += color_to_text(content.custom_note_bkg_color);
        out += "\">";
    }
    if (export_mode_flag) {
        WriteAttachments(content, true, out);
        if (result_ == kSaveCancelled || result_ == kSaveWriteError) {
            return false;
        }
    }
    append_in_parts(out, text);  // a note may hold a hundred megabytes
    if (content.use_custom_note_bkg_color) {
        out += "</DIV>";
    }
    if (export_mode_flag) {
        if (title_note && !content.IsEmpty(true)) {
            out += "</div>\n";
        }
        if (!style_sheet && lists) {
            out += has_children ? "<BR>\n" : "<BR>\n<BR>\n";
        }
    }
    // The end of the definition and of the lists that end here.
    if (lists && !title_note) {
        if (!text.empty() && !has_children) {
            out += "\n</DD>\n";
        }
        const int depth = place.depth;
        const int closers = place.closers >= 0 ? place.closers
                            : has_children     ? 0
                                           : CountListClosers(walk, iterator, note_index, depth);
        AppendListClosers(depth, closers, "</DL>\n", "</DD>\n", walk.GetType() == kWalkAll, out);
    }
    return true;
}

void FormatIO_HTML::WriteNoteTitle(const DocumentWalk& walk, DocumentIterator& /*iterator*/,
                                   NoteNode& note, bool export_mode_flag, bool style_sheet,
                                   int relative_depth, int note_index, bool title_note,
                                   std::string& out) {
    NoteDocument& doc = *document;
    const std::string title = note_title_text(doc, note, export_mode_flag);
    const std::string link_open = title_link_opening(doc, note, export_mode_flag, link_warning);
    const std::string link_close = link_open.empty() ? "" : "</A>";
    if (export_mode_flag && frameset_) {
        out += link_open + title + link_close;
        return;
    }

    const bool heading = export_mode_flag && heading_style_;
    if (title_note) {
        out += "<div class=\"qb_title\">";
        if (!heading) {
            out += "<h1>";
        }
    } else if (!heading) {
        out += (export_mode_flag && !style_sheet) ? "<DT style=\"font-weight: bold;\">" : "<DT>";
    }
    const int spans = heading ? 0 : append_title_spans(note, out);
    // Appended piece by piece: every note of a saved document passes here.
    out += "<A name=\"";
    out += escape_attribute_value(note.id);
    out += "\"></A>";
    if (note.icon_type == kIconDocumentPicture) {
        const auto icon = doc.note_icons.find(note.id);
        const int offset = icon == doc.note_icons.end() ? 0 : icon->second;
        const int found = doc.icon_pictures.FindByOffset(offset);
        if (found >= 0) {
            PictureToHtml(note.id, doc.icon_pictures[found], out, export_mode_flag);
        }
    }
    std::string heading_tag;
    if (heading) {
        append_number(heading_tag, "h%lld", std::min(relative_depth + 1, kMaxHeadingLevel));
        out += "<" + heading_tag;
        if (style_sheet) {
            append_number(out, " class=\"qb_level%02lld\"", relative_depth + 1);
        }
        out += ">";
    }
    if (export_mode_flag && doc.export_options.outline_numbers) {
        const int type = walk.GetType();
        const int stop = (type == kWalkBranch || type == kWalkNode) ? walk.GetStart() : -1;
        std::string number;
        doc.GetOutlineNumber(note_index, number, stop);
        out += number + " ";
    }
    out += link_open;
    out += title;
    out += link_close;
    if (heading) {
        out += "</" + heading_tag + ">\n";
    }
    for (int i = 0; i < spans; ++i) {
        out += "</span>\n";
    }
    if (title_note) {
        if (!heading) {
            out += "</h1>";
        }
        out += "</div>";
    } else if (!heading) {
        out += "</DT>\n";
    }
}

void FormatIO_HTML::WriteNoteProperties(NoteNode& note, const std::string& clone_source,
                                        std::string& out) {
    CommentLines lines(out);
    append_icon_comment(*document, note, lines);
    if (!note.tags.empty()) {
        std::string tags = note.tags;
        escape_html_text(tags);
        lines.Line("property:keywords=" + tags);
    }
    if (!clone_source.empty()) {
        lines.Line("property:clone_source=" + clone_source);
    }
    if (!note.syntax_highlight.empty()) {
        std::string name = note.syntax_highlight;
        escape_html_text(name);
        lines.Line("property:syntax_highlight=" + name);
    }
    if (note.read_only) {
        lines.Line("property:read_only");
    }
    if (note.is_template) {
        lines.Line("property:is_template");
    }
    lines.Number("property:date_created=", low32(note.date_created));
    lines.Number("property:date_modified=", low32(note.date_modified));
    if (note.finished != 0) {
        lines.Number("property:finished=", note.finished);
    }
    if (note.expanded) {
        lines.Line("property:expanded");
    }
    lines.Line("property:hash=" + note.text_hash);
    lines.Line("property:hash_html=" + note.html_hash);
    if (note.task.enabled) {
        append_task_comments(note.task, lines);
    }
    append_custom_property_comments(note, lines);
}

int FormatIO_HTML::WritableLength(const AttachmentInfo& attachment) {
    // Every byte the attachment holds is written, whatever its size field
    // says: the field comes from clients and older files, and the reader
    // takes the size from the data anyway.
    const int size = attachment.DataLength();
    if (size < 0) {
        debug_log(2, "HTML: attachment of %zu bytes is too large to write\n",
                  attachment.data.size());
        result_ = kSaveWriteError;
        return -1;
    }
    debug_log(4, "HTML::Save Write %d bytes sized attachment\n", size);
    return size;
}

void FormatIO_HTML::WriteAttachments(NoteNode& content, bool export_mode_flag, std::string& out) {
    if (export_mode_flag) {
        WriteExportAttachments(content, out);
        return;
    }
    for (const AttachmentInfo& attachment : content.attachments) {
        ++attachment_counter_;
        const int size = WritableLength(attachment);
        if (size < 0) {
            return;
        }
        debug_log(4, "Html: write attachment as base64 data (%d bytes)\n", size);
        out += "<A ";
        if (!attachment.hash.empty()) {
            out += "hash=\"" + escape_attribute_value(attachment.hash) + "\" ";
        }
        if (!attachment.code.empty()) {
            out += "code=\"" + escape_attribute_value(attachment.code) + "\" ";
        }
        std::string title = attachment.title;
        escape_html_text(title);
        out += "title=\"" + title + "\" href=\"data:application/octet-stream;base64,";
        // In parts, a checkpoint after each.
        std::string encoded;
        for (int at = 0; at < size; at += kAttachmentPart) {
            CBase64().Encode(attachment.data.data() + at, std::min(kAttachmentPart, size - at),
                             false, encoded);
            out += encoded;
            handler_checkpoint();
        }
        out += "\"></A>\n";
    }
}

int FormatIO_HTML::CountListClosers(const DocumentWalk& walk, DocumentIterator& iterator,
                                    int note_index, int depth) {
    const NoteDocument& doc = *walk.GetDocument();
    const NoteNode* current = &doc.notes[note_index];
    assert(iterator.GetChildCount(current->id) == 0);
    int count = 0;
    // Bounded by the depth, which a walk never lets exceed the note count.
    while (depth - count - 1 >= 0) {
        const int parent = doc.GetIdxFromID(current->parent_id);
        if (parent < 0 || current->position + 1 != iterator.GetChildCount(doc.notes[parent].id)) {
            break;
        }
        current = &doc.notes[parent];
        ++count;
    }
    return count;
}

void FormatIO_HTML::AppendListClosers(int depth, int count, const char* list_end,
                                      const char* item_end, bool top_in_item, std::string& out) {
    assert(count >= 0 && count <= std::max(depth, 0));
    for (int level = depth; level > depth - count; --level) {
        out += list_end;
        // The top list stands in an item only where the caller says so.
        if (level - 1 > 0 || top_in_item) {
            out += item_end;
        }
    }
}

void FormatIO_HTML::LinkToHtml(std::string& out, const LinkInfo& link, const DocumentWalk& walk,
                               const NoteNode& note) {
    if (export_mode) {
        ExportLinkToHtml(out, link, walk, note);
        return;
    }
    std::string url = link.url;
    if (url.starts_with(kFileScheme) && !is_link_url(url)) {
        // A file link relative to the document follows it to the output's
        // folder. A text written into memory has no folder: it keeps its
        // links as they are.
        const std::string from = document ? folder_of(document->path) : std::string();
        const std::string to = folder_of(output_path_);
        if (!from.empty() && !to.empty()) {
            debug_log(4, "Convert URL (%s) from base path (%s) to dest path (%s)\n", url.c_str(),
                      from.c_str(), to.c_str());
            std::string path = url.substr(kFileScheme.size());
            normalize_path(path, from);
            debug_log(4, "URL converted to absolute: (%s)\n", path.c_str());
            make_relative_path(path, to);
            debug_log(4, "URL converted relative to new path: (%s)\n", path.c_str());
            url = std::string(kFileScheme) + path;
        }
    }
    if (!link.note_id.empty()) {
        url += "#" + link.note_id;
    }
    out = "<A href=\"" + escape_attribute_value(url) + "\">";
}
