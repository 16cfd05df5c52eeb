// One note of the HTML document layout: the list opening, the title line
// (DT), the note comments, the inline attachments, the text (DD) and the
// list closers; with the differences of an export.
//
// A note's parts are assembled in memory and written as one chunk, so a
// document is written in a number of chunks proportional to its notes.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>

#include "document/color_text.h"
#include "document/document_iterator.h"
#include "document/document_walk.h"
#include "document/html/format_io_html.h"
#include "document/html/html_markup.h"
#include "document/io/io_process.h"
#include "document/note_document.h"
#include "foundation/base64.h"
#include "foundation/debug_log.h"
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
    if (doc.clone_mode == 0 && !plain_mode) {
        debug_log(3, "Note [%s](%s) is clone of [%s] which is not being exported, convert?\n",
                  note.id.c_str(), note.title.c_str(), note.clone_source_id.c_str());
        const int answer = doc.controller->AskConvertClone(note.title);
        if (answer < 0) {
            return false;
        }
        doc.clone_mode = answer;
    }
    if (doc.clone_mode == 2) {
        as_original = true;
        clone_source.clear();
    } else if (doc.clone_mode == 1) {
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

    // a. One list opens per level going down.
    if (lists && !title_note && depth > previous_depth) {
        std::string open = "<DL>\n";
        if (export_mode_flag && style_sheet) {
            const bool own_level =
                walk.GetType() == kWalkBranch || walk.GetType() == kWalkDescendants;
            open.clear();
            append_number(open, "<DL class=\"qb_level%02lld\">\n", own_level ? depth : depth + 1);
        }
        if (!WriteChunk(io, open)) {
            result_ = kSaveWriteError;
            return;
        }
    }
    previous_depth = depth;

    // The parts a database document loads on demand.
    const bool comments = !export_mode_flag && !plain_mode;
    const bool inline_attachments = comments && !doc.export_options.no_attachments;
    int fields = kFieldText | kFieldPictures | kFieldLinks | kFieldFormatting | kFieldAnchors;
    if (comments) {
        fields |= kFieldTags | kFieldCustomProperties;
    }
    if (inline_attachments || export_mode_flag) {
        fields |= kFieldAttachments;
    }
    NoteNode* content = doc.GetNode(note_index, fields, true);
    NoteNode* own = doc.GetNode(note_index, 0, false);
    if (own && own->IsClone() && comments) {
        doc.GetNode(note_index, kFieldTags | kFieldCustomProperties, false);
    }
    if (!own || !content) {
        return;
    }
    NoteNode& note = *own;
    const bool has_children = place.has_children;

    std::string page;  // a frameset site writes every note into a page of its own
    if (frameset_ && !BeginFramesetPage(note, page)) {
        return;  // passed over, or the page ended early (result 6)
    }

    // b. Title line.
    std::string text_out;
    if (!plain_mode) {
        WriteNoteTitle(walk, iterator, note, export_mode_flag, style_sheet, depth, note_index,
                       title_note, text_out);
    }

    // c. Clones.
    bool as_original = true;
    std::string clone_source;
    if (note.IsClone() && !DecideClone(walk, note_index, note, as_original, clone_source)) {
        result_ = kSaveCancelled;
        return;
    }
    const bool clone_text = as_original || doc.clone_mode == 4;

    // d. Note comments; e. attachments.
    if (comments) {
        WriteNoteProperties(note, as_original ? std::string() : clone_source, text_out);
        if (inline_attachments) {
            WriteAttachments(*content, false, text_out);
            if (result_ == kSaveWriteError) {
                return;
            }
        }
    }

    // f. The text.
    std::string text;
    if (!note.IsClone() || clone_text) {
        text = NoteTextToHtml(*content, export_mode_flag, iterator, walk);
    }

    if (export_mode_flag) {
        if (!heading_style_ && !style_sheet && !content->IsEmpty(false)) {
            text_out += "<BR>\n";
        }
        if (title_note && !content->IsEmpty(true)) {
            text_out += "<div class=\"qb_intro\">";
        }
    }
    // g. The definition.
    if (lists && !title_note && (export_mode_flag || has_children || !text.empty())) {
        text_out += "<DD>\n";
    }
    // h. - j. Background, (export attachments,) text.
    if (content->use_custom_note_bkg_color) {
        text_out += "<DIV class=\"note_bkg\" style=\"background-color:";
        text_out += color_to_text(content->custom_note_bkg_color);
        text_out += "\">";
    }
    if (export_mode_flag) {
        WriteAttachments(*content, true, text_out);
        if (result_ == kSaveCancelled || result_ == kSaveWriteError) {
            return;
        }
    }
    text_out += text;
    if (content->use_custom_note_bkg_color) {
        text_out += "</DIV>";
    }
    if (export_mode_flag) {
        if (title_note && !content->IsEmpty(true)) {
            text_out += "</div>\n";
        }
        if (!style_sheet && lists) {
            text_out += has_children ? "<BR>\n" : "<BR>\n<BR>\n";
        }
    }
    // k. The end of the definition and of the lists that end here.
    if (lists && !title_note) {
        if (!text.empty() && !has_children) {
            text_out += "\n</DD>\n";
        }
        const int closers = place.closers >= 0 ? place.closers
                            : has_children     ? 0
                                           : CountListClosers(walk, iterator, note_index, depth);
        AppendListClosers(walk, depth, closers, text_out);
    }

    if (export_mode_flag) {
        GuiEventTexts& hook = gui_event_texts();
        hook.note_text = &text_out;
        hook.note_id = note.id;
        const int start = walk.GetStart();
        hook.walk_start_id = doc.IsValidIdx(start) ? doc.notes[start].id : std::string();
        doc.controller->FireEvent(kGuiEventNoteWritten);
        hook.Reset();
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

void FormatIO_HTML::WriteNoteTitle(const DocumentWalk& walk, DocumentIterator& /*iterator*/,
                                   NoteNode& note, bool export_mode_flag, bool style_sheet,
                                   int relative_depth, int note_index, bool title_note,
                                   std::string& out) {
    NoteDocument& doc = *document;

    // The title text.
    std::string title;
    if (export_mode_flag) {
        title = note.title;
        GuiEventTexts& hook = gui_event_texts();
        hook.title_text = &title;
        doc.controller->FireEvent(kGuiEventTitleWriting);
        hook.Reset();
        replace_char(title, '\n', ' ');
        escape_html_text(title);
    } else {
        title = title_line_text(note.title);
    }

    // The note's own link.
    std::string link_open;
    if (note.title_link.HasTarget()) {
        const LinkInfo& link = note.title_link;
        if (export_mode_flag && link_warning && link.url.empty() && !link.note_id.empty() &&
            doc.GetIdxFromID(link.note_id) < 0) {
            link_open = "<A href=\"javascript:;\" onclick=\"LinkWarning()\">";
        } else {
            std::string href = link.url;
            if (!link.note_id.empty()) {
                href += "#" + link.note_id;
            }
            link_open = "<A href=\"" + escape_attribute_value(href) + "\">";
        }
    }

    if (export_mode_flag && frameset_) {
        out += link_open;
        out += title;
        if (!link_open.empty()) {
            out += "</A>";
        }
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
    int spans = 0;
    if (!heading) {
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
    }
    out += "<A name=\"" + escape_attribute_value(note.id) + "\"></A>";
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
        heading_tag.clear();
        append_number(heading_tag, "h%lld", std::min(relative_depth + 1, 6));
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
    if (!link_open.empty()) {
        out += "</A>";
    }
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
    NoteDocument& doc = *document;
    auto line = [&](const std::string& text) { out += "<!--" + text + "-->\n"; };
    // "<!--" key value "-->": every note has several, so no printf.
    auto number = [&](const char* key, long long value) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        out += "<!--";
        out += key;
        out.append(digits, end);
        out += "-->\n";
    };

    if (note.icon_type == kIconFile) {
        std::string value = note.icon_info;
        const std::string folder = folder_of(doc.path);
        if (value.size() > folder.size() &&
            strncase_compare(value.c_str(), folder.c_str(), folder.size()) == 0) {
            value.erase(0, folder.size());
            replace_char(value, '\\', '/');
        }
        line("property:icon_file=" + value);
    } else if (note.icon_type >= 0) {
        line("property:icon_internal=" + note.icon_info);
    }
    if (!note.tags.empty()) {
        std::string tags = note.tags;
        escape_html_text(tags);
        line("property:keywords=" + tags);
    }
    if (!clone_source.empty()) {
        line("property:clone_source=" + clone_source);
    }
    if (!note.syntax_highlight.empty()) {
        std::string name = note.syntax_highlight;
        escape_html_text(name);
        line("property:syntax_highlight=" + name);
    }
    if (note.read_only) {
        line("property:read_only");
    }
    if (note.is_template) {
        line("property:is_template");
    }
    number("property:date_created=", low32(note.date_created));
    number("property:date_modified=", low32(note.date_modified));
    if (note.finished != 0) {
        number("property:finished=", note.finished);
    }
    if (note.expanded) {
        line("property:expanded");
    }
    line("property:hash=" + note.text_hash);
    line("property:hash_html=" + note.html_hash);

    const Task& task = note.task;
    if (task.enabled) {
        const std::pair<const char*, const Timestamp*> times[] = {
            {"task:date_created=", &task.date_created},
            {"task:date_due=", &task.date_due},
            {"task:date_completed=", &task.date_completed},
            {"task:date_expire=", &task.date_expire},
            {"task:date_last_acknowledged=", &task.date_last_acknowledged},
        };
        for (const auto& [key, time] : times) {
            if (task_time_set(*time)) {
                number(key, low32(time->GetTime()));
            }
        }
        number("task:priority=", task.priority);
        number("task:status=", task.status);
        if (!task.alarm_sound.empty()) {
            line("task:sound_file=" + task.alarm_sound);
        }
        if (!task.script_path.empty()) {
            line("task:script_path=" + task.script_path);
        }
        number("task:repeating=", task.repeat);
    }
    for (const auto& [name, value] : note.custom_properties) {
        std::string escaped_name = name;
        std::string escaped_value = value;
        escape_html_text(escaped_name);
        escape_html_text(escaped_value);
        line("custom-property name=\"" + escaped_name + "\" value=\"" + escaped_value + "\"");
    }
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
        std::string encoded;
        CBase64().Encode(attachment.data.data(), size, false, encoded);
        out += encoded;
        out += "\"></A>\n";
    }
}

int FormatIO_HTML::CountListClosers(const DocumentWalk& walk, DocumentIterator& iterator,
                                    int note_index, int depth) {
    const NoteDocument& doc = *walk.GetDocument();
    const NoteNode* current = &doc.notes[note_index];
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

void FormatIO_HTML::AppendListClosers(const DocumentWalk& walk, int depth, int count,
                                      std::string& out) {
    for (int level = depth; level > depth - count; --level) {
        out += "</DL>\n";
        // The top list of a part of the document stands in no DD.
        if (level - 1 > 0 || walk.GetType() == kWalkAll) {
            out += "</DD>\n";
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
    if (url.starts_with("file://") && !is_link_url(url)) {
        // A file link relative to the document follows it to the output's
        // folder. A text written into memory has no folder: it keeps its
        // links as they are.
        const std::string from = document ? folder_of(document->path) : std::string();
        const std::string to = folder_of(output_path_);
        if (!from.empty() && !to.empty()) {
            debug_log(4, "Convert URL (%s) from base path (%s) to dest path (%s)\n", url.c_str(),
                      from.c_str(), to.c_str());
            std::string path = url.substr(7);
            normalize_path(path, from);
            debug_log(4, "URL converted to absolute: (%s)\n", path.c_str());
            make_relative_path(path, to);
            debug_log(4, "URL converted relative to new path: (%s)\n", path.c_str());
            url = "file://" + path;
        }
    }
    if (!link.note_id.empty()) {
        url += "#" + link.note_id;
    }
    out = "<A href=\"" + escape_attribute_value(url) + "\">";
}
