// The HTML export: a document saved under an ".html" name becomes a web page
// (or, with the frameset option, a site of one page per note with a tree
// menu). It writes no document comments, note comments or inline
// attachments; it adds a standard head, an optional style sheet, table of
// contents, headings and outline numbers, attachment and picture files in a
// folder beside the page, and warnings for links to notes left out.
//
// Everything a document supplies that lands in the page is escaped (titles,
// attachment names, tree menu strings), and every file the export writes is
// named by one plain path component inside the export folder.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "document/document_iterator.h"
#include "document/document_walk.h"
#include "document/html/export_file_names.h"
#include "document/html/format_io_html.h"
#include "document/html/html_markup.h"
#include "document/io/io_process.h"
#include "document/note_document.h"
#include "foundation/base64.h"
#include "foundation/debug_log.h"
#include "foundation/file64.h"
#include "foundation/file_utils.h"
#include "foundation/paths.h"
#include "foundation/progress.h"
#include "foundation/safe_file.h"
#include "foundation/text_helpers.h"

namespace {

// Files of an export: readable by everyone, writable by their owner.
constexpr int kExportFileMode = 0644;
// The scheme of file links.
constexpr std::string_view kFileScheme = "file://";

constexpr const char kHtml401Declaration[] =
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"\n"
    "\"http://www.w3.org/TR/html4/loose.dtd\">\n";

constexpr const char kHeadLines[] =
    "<HTML>\n<HEAD>\n"
    "<meta content=\"text/html;charset=UTF-8\" http-equiv=\"Content-Type\">\n"
    "<meta name=\"generator\" content=\"Quillbox Pro 4.3.4\">\n"
    "<meta name=\"format_version\" content=\"4.1.5\">\n";

constexpr const char kContentTypeLine[] =
    "<meta content=\"text/html;charset=UTF-8\" http-equiv=\"Content-Type\">\n";

// Defines the function that the onclick of a dead link calls; ExportLinkToHtml writes those links
// when link_warning is set.
constexpr const char kWarningScript[] =
    "<script type=\"text/JavaScript\">\n"
    "<!--\n"
    "\tfunction LinkWarning(){\n"
    "\t\talert(\"This link is no longer valid!\");\n"
    "\t}\n"
    "//-->\n"
    "</script>\n";

// The name of a note's page in a frameset site.
std::string page_name(const std::string& note_id) {
    std::string id = note_id;
    // The note's file, the tree menu, the first frame and the links between notes get their names
    // from this function, so they agree. An id with nothing usable left becomes "_.html".
    id.erase(std::remove(id.begin(), id.end(), '/'), id.end());
    std::string name = safe_export_file_name(id);
    return (name.empty() ? std::string("_") : name) + ".html";
}

// The frameset page of a frameset site: the navigation frame, the tree menu,
// the first note's page and a blank column, all in the export folder.
std::string frameset_page(const NoteDocument& doc, const DocumentWalk& walk,
                          const std::string& folder_name) {
    // A copy is rewound and stepped, so the caller's walk keeps its position. Next gives a
    // negative index for an empty walk, and the main frame then has no src.
    DocumentWalk first_walk = walk;
    first_walk.Rewind();
    const int first = first_walk.Next();
    const std::string folder = escape_attribute_value(folder_name);
    std::string page = "<frameset rows=\"100,*\" border=0>\n";
    page += "\t<frame name=\"nav\" src=\"./" + folder + "/web/top.html\" frameborder=\"0\">\n";
    page += "\t<frameset cols=\"230,*,30\" border=\"4\">\n";
    page += "\t\t<frame name=\"tree\"  src=\"./" + folder + "/web/toc.html\" frameborder=\"1\">\n";
    if (first >= 0) {
        page += "\t\t<frame name=\"main\" src=\"./" + folder + "/notes/" +
                escape_attribute_value(page_name(doc.notes[first].id)) + "\" frameborder=\"0\">\n";
    } else {
        page += "\t\t<frame name=\"main\" frameborder=\"0\">\n";
    }
    page +=
        "\t\t<frame name=\"blank\" src=\"./" + folder + "/web/blank.html\" frameborder=\"0\">\n";
    page +=
        "\t</frameset>\n<noframes>\n <body>\n You need a browser that supports frames.\n"
        " </body>\n</noframes>\n</frameset>\n</html>\n";
    return page;
}

// A title for page text: line feeds become blanks, then escaped.
std::string page_text(std::string title) {
    replace_char(title, '\n', ' ');
    escape_html_text(title);
    return title;
}

// The opening of a list of the table of contents at `level`.
std::string toc_list_opening(const HtmlExportOptions& options, bool style_sheet, int level) {
    std::string open;
    if (style_sheet) {
        append_number(open, "<UL class=\"qb_level%02lld ", level);
        open += options.outline_numbers ? "numbered\"" : "unnumbered\"";
    } else {
        open += "<UL";
        if (options.outline_numbers) {
            open += " style=\"list-style-type:none\"";
        }
    }
    open += ">\n";
    return open;
}

// A note's entry in the table of contents, up to its link's end; its
// outline number counts from `stop` (-1: the top).
std::string toc_entry(const NoteDocument& doc, int index, int stop) {
    const NoteNode& note = doc.notes[index];
    std::string entry = "<LI>";
    if (doc.export_options.outline_numbers) {
        std::string number;
        doc.GetOutlineNumber(index, number, stop);
        entry += number + " ";
    } else {
        entry += "\n";
    }
    entry +=
        "<A href=\"#" + escape_attribute_value(note.id) + "\">" + page_text(note.title) + "</A>";
    return entry;
}

// A text inside a single-quoted JavaScript string.
std::string script_string(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\'':
                out += "\\'";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Writes a file of the export; false when it could not be written.
bool write_export_file(const std::string& path, const std::string& content) {
    return write_file_safely(path, content, kExportFileMode);
}

}  // namespace

std::string FormatIO_HTML::ExportPageTitle(const DocumentWalk& walk) const {
    const NoteDocument& doc = *document;
    const int type = walk.GetType();
    std::string title;
    if ((type == kWalkBranch || type == kWalkNode) && doc.IsValidIdx(walk.GetStart())) {
        title = doc.notes[walk.GetStart()].title;
    } else {
        title = doc.title;
    }
    if (title.empty()) {
        title = get_base_name(output_path_.c_str());
    }
    return title;
}

// Must run before the attachments and site files are written, since it sets the folder name and
// path that they use.
int FormatIO_HTML::PrepareExportFolder() {
    export_folder_name_ = export_folder_name(output_path_);
    export_folder_path_ = folder_of(output_path_) + export_folder_name_ + "/";
    // A frameset site starts as a copy of the controller's directory and cannot be made without
    // it. Its attach and img folders lie under notes, because the note pages are there and refer
    // to "attach/" relative to themselves.
    if (frameset_) {
        const std::optional<std::string> source = document->controller->GetAttachmentDir();
        debug_log(4, "Copy dir: %s -> %s\n", source ? source->c_str() : "",
                  export_folder_path_.c_str());
        if (!source || source->empty() || !copy_dir(source->c_str(), export_folder_path_.c_str())) {
            return kSaveNoFile;
        }
        make_dirs(export_folder_path_ + "web");
        make_dirs(export_folder_path_ + "notes/attach");
        make_dirs(export_folder_path_ + "notes/img");
    } else {
        make_dirs(export_folder_path_ + "attach");
        make_dirs(export_folder_path_ + "img");
    }
    return kSaveOk;
}

// Appends the style sheet as text or as a link. A false result means that a local file could not
// be opened or found, and head is then unchanged, as both failures come before the first append.
bool FormatIO_HTML::AppendStyleSheet(std::string& head) {
    const HtmlExportOptions& options = document->export_options;
    const std::string& css = options.css_path;
    if (options.css_embed_mode > 0) {
        File64 file;
        if (!file.Open(css, kFileRead | kFileShareRead | kFileOpenExisting)) {
            return false;
        }
        head += "<style type=\"text/css\">\n<!--\n";
        char piece[499];
        for (int read = file.Read(piece, sizeof piece); read > 0;
             read = file.Read(piece, sizeof piece)) {
            head.append(piece, strnlen(piece, static_cast<size_t>(read)));
        }
        head += "-->\n</style>\n";
        return true;
    }
    std::string href = css;
    if (!css.starts_with("http://")) {
        if (!File64::Exists(css)) {
            return false;
        }
        // A local file is linked relative to the folder of the page. If no relative path can be
        // made, href is set anew from css, whatever the attempt left in it.
        const std::string base = folder_of(output_path_);
        if (base.empty() || !make_relative_path(href, base)) {
            href = "file://" + css;
        }
    }
    head += "<link rel=\"stylesheet\" type=\"text/css\" href=\"" + escape_attribute_value(href) +
            "\">\n";
    return true;
}

// Gathers the head in a string and writes it in one piece, then the BODY tag and the title. With
// body_only_ the surrounding page tags are left out, but a style sheet is still added. A false
// result leaves its reason in result_.
bool FormatIO_HTML::WriteExportHeader(IOProcess& io, const DocumentWalk& walk) {
    NoteDocument& doc = *document;
    const bool style_sheet = !doc.export_options.css_path.empty();
    std::string head;
    if (!body_only_) {
        head += kHtml401Declaration;
        head += kHeadLines;
        if (!plain_mode) {
            head += "<TITLE>" + page_text(ExportPageTitle(walk)) + "</TITLE>\n";
            if (!frameset_ && link_warning) {
                head += kWarningScript;
            }
        }
    }
    // The frameset takes the place of BODY and frameset_page closes the page itself, so the style
    // sheet, the event and the title division below are passed over; the note pages get a style
    // sheet and the event from BeginFramesetPage.
    if (frameset_) {
        head += frameset_page(doc, walk, export_folder_name_);
        if (!WriteChunk(io, head)) {
            result_ = kSaveWriteError;
            return false;
        }
        return true;
    }

    if (style_sheet && !AppendStyleSheet(head)) {
        result_ = kSaveStyleSheetMissing;
        return false;
    }
    if (!body_only_) {
        head += "</HEAD>\n";
    }
    // The handler reaches the text through a pointer to a local string. The event therefore comes
    // before the write, so that its changes count, and Reset follows at once, before the string
    // goes away.
    GuiEventTexts& hook = gui_event_texts();
    hook.page_text = &head;
    doc.controller->FireEvent(kGuiEventHeadWritten);
    hook.Reset();
    if (!WriteChunk(io, head)) {
        result_ = kSaveWriteError;
        return false;
    }
    if (!body_only_) {
        std::string body = "<BODY";
        if (!plain_mode && style_sheet) {
            body += heading_style_ ? " class=\"qb_export_h\"" : " class=\"qb_export_dl\"";
        }
        body += ">\n";
        if (!WriteChunk(io, body)) {
            result_ = kSaveWriteError;
            return false;
        }
    }
    const int type = walk.GetType();
    if (style_sheet && type != kWalkBranch && type != kWalkNode) {
        std::string title = doc.title;
        replace_char(title, '\n', ' ');
        if (title.empty()) {
            title = get_base_name(doc.path.c_str());
        }
        if (!title.empty() && !WriteChunk(io, "\n<div class=\"qb_title\"><h1>" + page_text(title) +
                                                  "</h1></div>\n")) {
            result_ = kSaveWriteError;
            return false;
        }
    }
    return true;
}

// Writes what follows the header in one of three forms: a branch or single note with its start
// note above the table of contents; a frameset site, whose tree menu stands in for the table; or,
// for the other walks, the table first and then the notes.
bool FormatIO_HTML::WriteExportContents(IOProcess& io, const DocumentWalk& walk_in) {
    NoteDocument& doc = *document;
    DocumentWalk walk = walk_in;
    DocumentIterator iterator(doc);
    const bool style_sheet = !doc.export_options.css_path.empty();
    const int type = walk.GetType();
    const int toc_depth = doc.export_options.toc_depth;
    // The void steps report through result_, so this is asked after them. kSaveStyleSheetMissing
    // does not count, which lets a frameset site go on after a page without its style sheet.
    auto stopped = [&] { return result_ == kSaveWriteError || result_ == kSaveCancelled; };
    auto chunk = [&](const std::string& text) {
        if (!WriteChunk(io, text)) {
            result_ = kSaveWriteError;
            return false;
        }
        return true;
    };

    if ((type == kWalkBranch || type == kWalkNode) && !frameset_) {
        walk.Rewind();
        // The copy is taken between Rewind and Next: toc_walk still begins at the start note,
        // while walk has passed it, so the WriteNotes call below goes on with the second note and
        // does not write the start note twice.
        DocumentWalk toc_walk = walk;
        int previous_depth = -1;
        const int first = walk.Next();
        if (first >= 0) {
            WriteNote(iterator, io, walk, previous_depth, first, PlaceInTree(walk, iterator, first),
                      true, style_sheet, true);
            if (stopped()) {
                return false;
            }
        }
        if (toc_depth > 0) {
            int counter = 0;
            WriteTableOfContents(iterator, io, toc_walk, counter);
            if (stopped()) {
                return false;
            }
        }
        if (style_sheet && !chunk("\n<div class=\"qb_content\">\n")) {
            return false;
        }
        WriteNotes(iterator, io, walk, true, style_sheet);
        if (stopped()) {
            return false;
        }
        return (!style_sheet || chunk("</div>\n")) && (body_only_ || chunk("</BODY>\n</HTML>\n"));
    }

    if (frameset_) {
        if (!WriteFramesetFiles(walk) || stopped()) {
            return false;
        }
    } else if (toc_depth > 0) {
        DocumentWalk toc_walk = walk;
        toc_walk.Rewind();
        int counter = 0;
        WriteTableOfContents(iterator, io, toc_walk, counter);
        if (stopped()) {
            return false;
        }
    }
    // walk still stands where the caller left it, as the steps above ran on copies; without the
    // rewind, notes before that position would be left out.
    walk.Rewind();
    const bool content_division = style_sheet && !frameset_;
    if (content_division && !chunk("<div class=\"qb_content\">\n")) {
        return false;
    }
    WriteNotes(iterator, io, walk, true, style_sheet);
    if (stopped()) {
        return false;
    }
    return (!content_division || chunk("</div>\n")) &&
           (body_only_ || frameset_ || chunk("</BODY>\n</HTML>\n"));
}

// Builds nested lists from a flat walk: a list opens when the depth rises above that of the last
// entry, and WriteTocListClosers closes lists after an entry from what it finds in the tree. Notes
// deeper than toc_depth are skipped, and the closing that they would have brought is done here.
// counter goes up by one per entry.
void FormatIO_HTML::WriteTableOfContents(DocumentIterator& iterator, IOProcess& io,
                                         DocumentWalk& walk, int& counter) {
    NoteDocument& doc = *document;
    const HtmlExportOptions& options = doc.export_options;
    const bool style_sheet = !options.css_path.empty();
    const int type = walk.GetType();
    const int start = walk.GetStart();
    if (type == kWalkNode || (type == kWalkBranch && doc.IsValidIdx(start) &&
                              !iterator.HasChildren(doc.notes[start].id))) {
        return;
    }
    std::string toc = style_sheet ? "\n<div class=\"qb_toc\">\n" : "<hr>\n";
    toc += "<h1><A name=\"TOC\"></a>" + doc.controller->GetTocTitle() + "</h1>\n\n";

    int last_depth = -1;
    bool listed = false;
    for (int index = walk.Next(); index >= 0; index = walk.Next()) {
        if (type == kWalkBranch && index == start) {
            continue;
        }
        const int depth = walk.GetRelativeDepth(index);
        // A branch leaves out its start note, so depth 1 is level 1 there; in the other walks
        // depth 0 is level 1. With a toc_depth of 2, a branch lists depths 1 and 2, the others 0
        // and 1.
        const int level = type == kWalkBranch ? depth : depth + 1;
        if (level > options.toc_depth) {
            // An entry with children leaves its lists open for them, but here they are too deep to
            // be listed, so the lists must be closed before the walk comes back up. With
            // last_depth 1 and a next note at depth 0, one list is closed and last_depth becomes
            // 0, so the next entry opens no new list. While the next note is deeper still, nothing
            // happens. The end of the walk counts as depth 0.
            if (listed) {
                DocumentWalk ahead = walk;
                const int next = ahead.Next();
                const int next_depth = next >= 0 ? walk.GetRelativeDepth(next) : 0;
                for (int d = last_depth; d > next_depth; --d) {
                    toc += "</UL>\n";
                }
                if (last_depth > next_depth) {
                    last_depth = next_depth;
                }
            }
            continue;
        }
        if (g_progress_abort) {
            result_ = kSaveCancelled;
            return;
        }
        if (depth > last_depth) {
            toc += toc_list_opening(options, style_sheet, level);
        }
        toc += toc_entry(doc, index, (type == kWalkBranch || type == kWalkNode) ? start : -1);
        ++counter;
        // WriteTocListClosers writes to io itself, so the entry has to go out and toc be cleared
        // first, or the closing tags would land before the entry. The first write also carries the
        // heading.
        if (!WriteChunk(io, toc)) {
            result_ = kSaveWriteError;
            return;
        }
        toc.clear();
        WriteTocListClosers(walk, io, iterator, index, depth);
        if (result_ == kSaveWriteError) {
            return;
        }
        last_depth = depth;
        listed = true;
    }
    if (type == kWalkAll) {
        toc += "</UL>\n";
    }
    toc += style_sheet ? "</div>\n" : "<hr>\n";
    if (!WriteChunk(io, toc)) {
        result_ = kSaveWriteError;
    }
}

// Ends the entry that WriteTableOfContents has just written. A negative relative_depth asks for
// the depth to be worked out here.
bool FormatIO_HTML::WriteTocListClosers(const DocumentWalk& walk, IOProcess& io,
                                        DocumentIterator& iterator, int note_index,
                                        int relative_depth) {
    const int type = walk.GetType();
    const int depth = relative_depth < 0 ? walk.GetRelativeDepth(note_index) : relative_depth;
    const bool has_children = iterator.HasChildren(document->notes[note_index].id);
    std::string out;
    // In these two walks the children's list belongs inside its parent's LI, so the item of a note
    // with children stays open. Other walks close the item at once.
    if (!(has_children && (type == kWalkAll || type == kWalkBranch))) {
        out += "</LI>\n";
    }
    // A note with children leaves its lists open for them.
    const int closers = has_children ? 0 : CountListClosers(walk, iterator, note_index, depth);
    AppendListClosers(depth, closers, "</UL>\n", "</LI>\n", false, out);
    if (!WriteChunk(io, out)) {
        result_ = kSaveWriteError;
        return false;
    }
    return true;
}

// Puts just the opening tag into out, replacing what was there.
void FormatIO_HTML::ExportLinkToHtml(std::string& out, const LinkInfo& link,
                                     const DocumentWalk& walk, const NoteNode& note) {
    const NoteDocument& doc = *document;
    const HtmlExportOptions& options = doc.export_options;
    // A link counts as dead when it has no url and its note is unknown or outside the exported
    // walk, so that it has no target in the export. With link_warning off, such a link is written
    // like the others.
    const bool dead = link.url.empty() && !link.note_id.empty() &&
                      (doc.GetIdxFromID(link.note_id) < 0 || !NoteWithinWalk(walk, link.note_id));
    if (dead && link_warning) {
        out = "<A href=\"javascript:;\" onclick=\"LinkWarning()\">";
        return;
    }
    std::string url = link.url;
    bool new_window = false;
    if (!url.empty()) {
        if (options.linked_docs_as_html && is_document_file(url.c_str())) {
            replace_extension(url, ".html");
            if (!options.linked_doc_folder.empty()) {
                url =
                    get_parent_dir(options.linked_doc_folder.c_str()) + get_file_name(url.c_str());
            }
            replace_char(url, '\\', '/');
            if (strncase_compare(url.c_str(), "file://", 7) != 0) {
                url = "file:///" + url;
            }
            new_window = true;
        } else if (url.starts_with(kFileScheme) && !is_link_url(url)) {
            // A file link is relative to the document's folder, but the page may lie elsewhere, so
            // the path is first resolved against the one folder and then made relative to the
            // other.
            const std::string from = folder_of(doc.path);
            const std::string to = options.linked_doc_folder.empty()
                                       ? folder_of(output_path_)
                                       : get_parent_dir(options.linked_doc_folder.c_str());
            if (!from.empty() && !to.empty()) {
                std::string path = url.substr(kFileScheme.size());
                normalize_path(path, from);
                make_relative_path(path, to);
                // A frameset note page lies two folders below the output folder, in the export
                // folder's notes, hence the two steps up.
                url = std::string("file://") + (frameset_ ? "../../" : "") + path;
            }
        }
    }
    std::string href = url;
    if (!link.note_id.empty()) {
        if (frameset_) {
            // With no url, a link to the note it stands in keeps an empty href, which a browser
            // takes as the current page.
            if (link.note_id != note.id) {
                href += page_name(link.note_id);
            }
        } else {
            href += "#" + link.note_id;
        }
    } else if (frameset_) {
        // A link out of the site opens a new window, or it would replace the note inside the main
        // frame.
        new_window = true;
    }
    out = "<A href=\"" + escape_attribute_value(href) + "\"";
    if (new_window) {
        out += " target=\"_blank\"";
    }
    out += ">";
}

// Appends the note's attachments to out, as links to files or as data links. The text gathers in
// part and is appended at the end, so an early return leaves out unchanged, though files written
// before it remain.
void FormatIO_HTML::WriteExportAttachments(NoteNode& content, std::string& out) {
    if (content.attachments.empty()) {
        return;
    }
    NoteDocument& doc = *document;
    const bool files = attachment_files_ || frameset_;
    std::string part = "<span class=\"qb_attachments\">\n";
    for (const AttachmentInfo& attachment : content.attachments) {
        // The counter is a member, so the numbers run on from note to note. At 3 the link shows
        // "#03", and a title that gives no file name is stored as "Attachment03".
        ++attachment_counter_;
        const int size = WritableLength(attachment);
        if (size < 0) {
            return;
        }
        part += "<A ";
        if (!attachment.hash.empty()) {
            part += "hash=\"" + escape_attribute_value(attachment.hash) + "\" ";
        }
        if (!attachment.code.empty()) {
            part += "code=\"" + escape_attribute_value(attachment.code) + "\" ";
        }
        std::string title = attachment.title;
        escape_html_text(title);
        // The title attribute stays open here; both branches below begin with its closing quote.
        part += "title=\"" + title;
        if (files) {
            std::string name = safe_export_file_name(attachment.title);
            if (name.empty()) {
                char numbered[32];
                snprintf(numbered, sizeof numbered, "Attachment%02u", attachment_counter_);
                name = numbered;
            }
            const std::string path =
                export_folder_path_ + (frameset_ ? "notes/attach/" : "attach/") + name;
            bool write = true;
            // A yes is remembered and spares further questions, while after a no the next existing
            // file is asked about again. The refused file stays as it is and the link below points
            // to it.
            if (!overwrite_confirmed_ && File64::Exists(path)) {
                write = doc.controller->ConfirmOverwrite(path);
                overwrite_confirmed_ = write;
            }
            if (write) {
                SafeFileWriter file;
                if (file.Open(path, kExportFileMode)) {
                    // Small pieces let a cancel take effect within a large attachment: 5000 bytes
                    // go out as 2048, 2048 and 904. On a cancel, Abort gives up the file instead
                    // of committing it.
                    for (int done = 0; done < size;) {
                        const int piece = std::min(2048, size - done);
                        if (!file.Write(attachment.data.data() + done, piece)) {
                            break;
                        }
                        done += piece;
                        if (g_progress_abort) {
                            file.Abort();
                            result_ = kSaveCancelled;
                            return;
                        }
                    }
                    file.Commit();
                }
            }
            // A frameset page lies in notes, beside attach; a single page lies beside the export
            // folder and needs its name in front.
            part += "\" href=\"" +
                    escape_attribute_value(frameset_ ? "attach/" + name
                                                     : export_folder_name_ + "/attach/" + name);
        } else {
            std::string encoded;
            CBase64().Encode(attachment.data.data(), size, false, encoded);
            part += "\" href=\"data:application/octet-stream;base64," + encoded;
        }
        part += "\">" + doc.controller->GetDefaultAttachmentName();
        append_number(part, " #%02lld", attachment_counter_);
        part += " (" + title + ")</A>\n<BR>\n";
    }
    part += "<BR>\n</span>\n";
    out += part;
}

// Writes the navigation page and the data of the tree menu into the web folder, so
// PrepareExportFolder must have run.
bool FormatIO_HTML::WriteFramesetFiles(const DocumentWalk& walk_in) {
    NoteDocument& doc = *document;
    DocumentIterator iterator(doc);
    const std::string web = export_folder_path_ + "web/";

    // The navigation page.
    const std::string title = ExportPageTitle(walk_in);
    std::string heading;
    if (title.empty()) {
        heading = "QuillboxPro <i>Html Export</i>";
    } else {
        heading = title;
        escape_html_text(heading);
    }
    std::string top = kHtml401Declaration;
    top += "<html>\n<head>\n\t<title>QuillboxPro</title>\n";
    top += "\t<link rel=\"stylesheet\" type=\"text/css\" href=\"css/main.css\">";
    top += "</head>\n<body>\n<center><h1>" + heading + "</h1></center>\n</body>\n</html>";
    if (!write_export_file(web + "top.html", top)) {
        result_ = kSaveWriteError;
        return false;
    }

    // The tree menu's data.
    DocumentWalk walk = walk_in;
    walk.Rewind();
    const int start = walk.GetStart();
    // Node ids count from the start note: with a recursive index of 7 for the start, the note at 9
    // becomes node 2. Without a valid start, base is -1 and index 0 becomes node 1.
    const int base = doc.IsValidIdx(start) ? iterator.GetRecursiveIdx(start) : -1;
    std::string tree = "d = new dTree('d');\n\n// nodeId | parentNodeId | nodeName | nodeUrl\n";
    int first_listed = -1;
    for (int index = walk.Next(); index >= 0; index = walk.Next()) {
        if (g_progress_abort) {
            result_ = kSaveCancelled;
            return false;
        }
        const NoteNode& note = doc.notes[index];
        // A clone's entry keeps its own title but leads to the page of the note it resolves to.
        const NoteNode* content = doc.ResolveClone(index, nullptr);
        std::string name = note.title;
        GuiEventTexts& hook = gui_event_texts();
        hook.title_text = &name;
        doc.controller->FireEvent(kGuiEventTitleWriting);
        hook.Reset();
        // Two escapings are stacked: the name is made HTML here, after the handler has had the
        // plain title, and script_string then quotes the result for the script, which writes it
        // into a page.
        escape_html_text(name);
        const std::string url = "../notes/" + page_name(content ? content->id : note.id);
        const int id = iterator.GetRecursiveIdx(index) - base;
        // A note at relative depth 0 keeps the parent id -1 even if it has a parent in the
        // document, because that parent is not in the menu.
        int parent_id = -1;
        if (walk.GetRelativeDepth(index) > 0) {
            const int parent = doc.GetIdxFromID(note.parent_id);
            if (parent >= 0) {
                parent_id = iterator.GetRecursiveIdx(parent) - base;
            }
        }
        char numbers[64];
        snprintf(numbers, sizeof numbers, "d.add(%d,%d,'", id, parent_id);
        tree += numbers + script_string(name) + "','" + script_string(url) + "');\n";
        if (first_listed < 0) {
            first_listed = index;
        }
    }
    tree += "document.write(d);\n";
    if (first_listed >= 0) {
        append_number(tree, "document.s(%lld);\n", iterator.GetIdxFromRecursiveIdx(first_listed));
    }
    if (!write_export_file(web + "tree_data.js", tree)) {
        result_ = kSaveWriteError;
        return false;
    }
    return true;
}

// Starts a note's page in memory; the file is written by EndFramesetPage. After a false result
// that call has already been made, with the page cut short inside its head, so there is nothing
// left to add.
bool FormatIO_HTML::BeginFramesetPage(const NoteNode& note, std::string& page) {
    NoteDocument& doc = *document;
    page = kHtml401Declaration;
    page += "<HTML>\n<HEAD>";
    std::string head = kContentTypeLine;
    if (!doc.export_options.css_path.empty() && !AppendStyleSheet(head)) {
        // The page ends where its head would begin; the export goes on.
        result_ = kSaveStyleSheetMissing;
        EndFramesetPage(note, page);
        return false;
    }
    head += "<TITLE>" + page_text(note.title) + "</TITLE>";
    GuiEventTexts& hook = gui_event_texts();
    hook.page_text = &head;
    doc.controller->FireEvent(kGuiEventHeadWritten);
    hook.Reset();
    page += head;
    page += "</HEAD>\n<BODY>\n";
    return true;
}

// Puts the finished page on disk. A failed write or commit sets result_ to kSaveWriteError, which
// ends the export once WriteExportContents looks at it.
void FormatIO_HTML::EndFramesetPage(const NoteNode& note, const std::string& page) {
    const std::string path = export_folder_path_ + "notes/" + page_name(note.id);
    SafeFileWriter file;
    if (!file.Open(path, kExportFileMode)) {
        return;  // a page that cannot be created is passed over
    }
    if (!file.Write(page) || !file.Commit()) {
        result_ = kSaveWriteError;
    }
}
