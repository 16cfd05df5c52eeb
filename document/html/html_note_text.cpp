// A note's content as HTML: the passes that place the markup of pictures,
// links, formatting tags and anchors into the piece list, and the step that
// turns the list into text.
//
// Where markup goes decides where the reader's positions come out, so the
// placement rules below are part of the file format (and of the HTML hash):
//  - a picture, link or anchor at position p goes where character p begins;
//    at a picture standing at p, pictures and anchors go after it and link
//    openings before it;
//  - formatting tags at one position keep their list order, and a tag at a
//    picture's position comes after the picture and after a markup piece
//    directly following it;
//  - items at or beyond the end of the content go at the end.

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "document/document_iterator.h"
#include "document/document_walk.h"
#include "document/html/format_io_html.h"
#include "document/html/html_markup.h"
#include "document/note_document.h"
#include "document/string_parts.h"
#include "document/utf8_offsets.h"
#include "foundation/debug_log.h"
#include "foundation/handler_turn.h"
#include "foundation/paths.h"
#include "foundation/text_helpers.h"

namespace {

// What a note's text is turned into HTML in between two of the handler's
// checkpoints: bytes of text (some hundred microseconds of escaping or
// copying), and markup items placed.
constexpr size_t kTextPart = 64 * 1024;
constexpr int64_t kItemsPerCheckpoint = 256;
constexpr int64_t kPiecesPerCheckpoint = 4096;
constexpr size_t kSettleBytes = 4096;
// The most an escaped byte becomes ("&quot;").
constexpr size_t kEscapedBytesPerByte = 6;

// Hands `text` to `append` in parts of about kTextPart bytes, a checkpoint
// after each, with room made ahead in `out` for what the part becomes. A
// part never ends between a CR and its LF, so each line end is seen whole.
template <typename Append>
void in_parts(std::string& out, std::string_view text, Append append) {
    reserve_in_parts(out, std::min(text.size(), kTextPart) * kEscapedBytesPerByte);
    while (text.size() > kTextPart) {
        size_t cut = kTextPart;
        if (text[cut - 1] == '\r' && text[cut] == '\n') {
            ++cut;
        }
        append(text.substr(0, cut));
        text.remove_prefix(cut);
        handler_checkpoint();
        reserve_in_parts(out, std::min(text.size(), kTextPart) * kEscapedBytesPerByte);
    }
    append(text);
}

// The C library's allocator merges small freed blocks only at the next
// large allocation, all at once: after millions of them that one call runs
// for tens of milliseconds. A large block taken and given back after every
// part of them makes it merge a part at a time.
void settle_freed_blocks() {
    // Volatile, so the pair is not taken away; one per thread, as handlers
    // run on several at once.
    thread_local void* volatile sink = nullptr;
    sink = std::malloc(kSettleBytes);
    std::free(sink);
    sink = nullptr;
}

bool is_markup(const HtmlSegment& piece, std::string_view text) {
    return !piece.is_text && piece.text == text;
}

// Appends `text` with "<BR>\n" for every CR LF pair and every LF; a lone CR
// stays. Each line goes through `append`; the escaping leaves CR and LF
// alone, so escaping the lines gives what escaping the whole text would.
template <typename Append>
void append_lines_with_breaks(std::string& out, std::string_view text, Append append) {
    size_t from = 0;
    for (size_t feed = text.find('\n'); feed != std::string_view::npos;
         feed = text.find('\n', from)) {
        const size_t end = feed > from && text[feed - 1] == '\r' ? feed - 1 : feed;
        append(out, text.substr(from, end - from));
        out += "<BR>\n";
        from = feed + 1;
    }
    append(out, text.substr(from));
}

void append_with_breaks(std::string& out, std::string_view text) {
    append_lines_with_breaks(out, text,
                             [](std::string& to, std::string_view line) { to.append(line); });
}

void convert_line_ends(std::string& text) {
    if (text.find('\n') == std::string::npos) {
        return;
    }
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    append_with_breaks(out, text);
    text.swap(out);
}

void remove_line_ends(std::string& text) {
    text.erase(
        std::remove_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }),
        text.end());
}

bool ends_with(const std::string& text, std::string_view tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Export: blanks at the start of a line become "&nbsp;" (tabs are passed
// over) up to the first other character.
void protect_leading_blanks(std::string& text, bool line_start) {
    static constexpr std::string_view kBreak = "<BR>\n";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (line_start) {
            if (c == ' ') {
                out += "&nbsp;";
                continue;
            }
            if (c != '\t') {
                line_start = false;
            }
        }
        out += c;
        if (c == '\n' && i + 1 >= kBreak.size() &&
            text.compare(i + 1 - kBreak.size(), kBreak.size(), kBreak) == 0) {
            line_start = true;
        }
    }
    text.swap(out);
}

// Places the closing tag of every link that is not an image: after its
// last covered character, or after a picture standing there (at the end
// when nothing follows it).
void insert_link_closers(SegmentWalker& walker, HtmlSegmentList& pieces,
                         const std::vector<const LinkInfo*>& links,
                         const std::vector<bool>& is_image) {
    const HtmlSegment close = make_markup_segment("</A>");
    CheckpointEvery checkpoint(kItemsPerCheckpoint);
    for (size_t i = 0; i < links.size(); ++i) {
        checkpoint.Count();
        const LinkInfo& link = *links[i];
        if (is_image[i]) {
            continue;
        }
        const int64_t end =
            static_cast<int64_t>(link.offset) + (link.text.empty() ? 1 : utf8_length(link.text));
        SegmentWalker::Place at = walker.EndingAtOrAfter(end);
        if (walker.IsEnd(at.it)) {
            continue;
        }
        if (at.it->IsPicture()) {
            const auto next = std::next(at.it);
            if (next == pieces.end()) {
                walker.Append(close);
                continue;
            }
            at = {next, at.start + at.it->width};
        }
        if (!at.it->is_text) {
            walker.InsertAfter(at, close);
        } else {
            walker.SplitAtChar(at, static_cast<int>(end - at.start), {close}, link.text.size());
        }
    }
}

// A bulleted line's text loses its bullet characters: "<LI>" stands for
// them.
void remove_bullets(HtmlSegmentList& pieces) {
    if (pieces.empty()) {
        return;
    }
    CheckpointEvery checkpoint(kPiecesPerCheckpoint);
    auto previous = pieces.begin();
    for (auto it = std::next(previous); it != pieces.end();) {
        checkpoint.Count();
        if (it->is_text && is_markup(*previous, "<LI>")) {
            std::string text(it->View());
            replace_all(text, kBulletChar, "");
            if (text.empty()) {
                it = pieces.erase(it);
                continue;
            }
            *it = make_text_segment(std::move(text));
        }
        previous = it;
        ++it;
    }
}

}  // namespace

std::string FormatIO_HTML::NoteTextToHtml(NoteNode& note, bool export_mode,
                                          DocumentIterator& iterator, const DocumentWalk& walk) {
    HtmlSegmentList pieces;
    if (!note.rich_text.GetText().empty()) {
        // Copied and counted in parts: a note may hold a hundred megabytes.
        HtmlSegment whole;
        whole.is_text = true;
        const std::string_view text = note.rich_text.GetText();
        for (size_t at = 0; at < text.size(); at += kStringPart) {
            whole.width += utf8_length(text.substr(at, kStringPart));
            handler_checkpoint();
        }
        append_in_parts(whole.text, text);
        pieces.push_back(std::move(whole));
    }
    InsertPictures(note, pieces, export_mode);
    InsertLinks(note, pieces, export_mode, iterator, walk);
    InsertFormatting(note, pieces, export_mode);
    InsertAnchors(note, pieces, export_mode);
    std::string html;
    SegmentsToHtml(pieces, export_mode, html);
    // A large note made millions of pieces: they go a part at a time too,
    // the last made first, so that the heap gives its top back to the
    // system in small steps rather than all of it at the end.
    for (size_t n = 1; !pieces.empty(); ++n) {
        pieces.pop_back();
        if (n % kPiecesPerCheckpoint == 0) {
            settle_freed_blocks();
            handler_checkpoint();
        }
    }
    return html;
}

void FormatIO_HTML::InsertPictures(NoteNode& note, HtmlSegmentList& pieces, bool export_mode) {
    if (note.rich_text.pictures.IsEmpty()) {
        return;
    }
    SegmentWalker walker(pieces);
    CheckpointEvery checkpoint(kItemsPerCheckpoint);
    for (const PixInfo& picture : note.rich_text.pictures) {
        checkpoint.Count();
        std::string markup;
        PictureToHtml(note.id, picture, markup, export_mode);
        HtmlSegment piece = make_markup_segment(std::move(markup));
        const SegmentWalker::Place at = walker.Containing(picture.offset);
        if (walker.IsEnd(at.it)) {
            walker.Append(std::move(piece));
        } else if (at.it->IsPicture()) {
            walker.InsertAfter(at, std::move(piece));
        } else {
            walker.SplitAtChar(at, static_cast<int>(picture.offset - at.start), {piece});
        }
    }
}

void FormatIO_HTML::InsertLinks(NoteNode& note, HtmlSegmentList& pieces, bool export_mode,
                                DocumentIterator& /*iterator*/, const DocumentWalk& walk) {
    const LinkInfoList& list = note.rich_text.links;
    if (list.GetCount() == 0) {
        return;
    }
    // By position; links at one position keep their order. The note's own
    // list is left as it is.
    std::vector<const LinkInfo*> links;
    links.reserve(list.GetCount());
    for (const LinkInfo& link : list) {
        links.push_back(&link);
    }
    std::stable_sort(links.begin(), links.end(),
                     [](const LinkInfo* a, const LinkInfo* b) { return a->offset < b->offset; });
    const bool image_links = export_mode && document && document->export_options.image_links;

    SegmentWalker walker(pieces);
    std::vector<bool> is_image(links.size(), false);
    CheckpointEvery checkpoint(kItemsPerCheckpoint);
    for (size_t i = 0; i < links.size(); ++i) {
        checkpoint.Count();
        const LinkInfo& link = *links[i];
        is_image[i] = image_links && link.note_id.empty() && is_image_file(link.url.c_str());
        const SegmentWalker::Place at = walker.Containing(link.offset);
        if (walker.IsEnd(at.it)) {
            debug_log(2,
                      "Hyperlink not inserted, incorrect position (offset: %d, total: %d, URI: "
                      "[%s], ID: [%s])\n",
                      link.offset, note.rich_text.GetLength(), link.url.c_str(),
                      link.note_id.c_str());
            continue;
        }
        HtmlSegment open;
        if (is_image[i]) {
            open = make_markup_segment("<img alt=\"\" src=\"" + escape_attribute_value(link.url) +
                                       "\">");
        } else {
            std::string tag;
            LinkToHtml(tag, link, walk, note);
            open = make_markup_segment(std::move(tag));
        }
        const bool with_text = !is_image[i] && !link.text.empty();
        if (at.it->IsPicture()) {
            if (with_text) {
                walker.InsertBefore(at, {open, make_text_segment(link.text)});
            } else {
                walker.InsertBefore(at, {open});
            }
        } else {
            // The covered characters are replaced by the link's own text.
            const int char_offset = static_cast<int>(link.offset - at.start);
            if (with_text) {
                walker.SplitAtChar(at, char_offset, {open, make_text_segment(link.text)},
                                   link.text.size());
            } else {
                walker.SplitAtChar(at, char_offset, {open}, link.text.size());
            }
        }
    }

    insert_link_closers(walker, pieces, links, is_image);
}

bool FormatIO_HTML::FindSegmentInsertPos(SegmentWalker& walker, int64_t position,
                                         FormatInsertCursor& cursor, SegmentInsertPos& pos) {
    pos.byte_offset = -1;
    if (cursor.placed && position == cursor.last_position) {
        pos.index = cursor.index;
        return true;
    }
    cursor.last_position = position;
    const SegmentWalker::Place at = walker.Containing(position);
    SegmentWalker::Place candidate;
    if (walker.IsEnd(at.it)) {
        candidate.it = walker.AfterLastCounted();
        candidate.start = walker.Total();
    } else if (at.it->IsPicture()) {
        candidate = {std::next(at.it), at.start + at.it->width};
    } else {
        candidate = at;
    }
    if (walker.IsEnd(candidate.it)) {
        pos.index = candidate.it;
    } else if (!candidate.it->is_text) {
        pos.index = std::next(candidate.it);
    } else {
        pos.index = candidate.it;
        const int64_t chars = position - candidate.start;
        if (chars > 0) {
            pos.split = candidate;
            pos.byte_offset = static_cast<int64_t>(
                utf8_byte_offset(candidate.it->View(), static_cast<int>(chars)));
        }
    }
    return true;
}

void FormatIO_HTML::InsertFormatting(NoteNode& note, HtmlSegmentList& pieces, bool export_mode) {
    FmtInfoList& tags = note.rich_text.formatting;
    if (tags.IsEmpty()) {
        return;
    }
    SegmentWalker walker(pieces);
    FormatInsertCursor cursor;
    cursor.index = pieces.end();
    CheckpointEvery checkpoint(kItemsPerCheckpoint);
    for (int i = 0; i < tags.GetCount(); ++i) {
        checkpoint.Count();
        FmtInfo& tag = tags[i];
        std::string markup;
        FormatTagToHtml(tag, markup, export_mode);
        SegmentInsertPos pos;
        FindSegmentInsertPos(walker, tag.offset, cursor, pos);
        HtmlSegment piece = make_markup_segment(std::move(markup));
        if (pos.byte_offset < 0) {
            walker.InsertMarkupBefore(pos.index, std::move(piece));
            cursor.index = pos.index;
        } else {
            cursor.index =
                walker.SplitAtByte(pos.split, static_cast<size_t>(pos.byte_offset), {piece});
        }
        cursor.placed = true;
    }
}

void FormatIO_HTML::InsertAnchors(NoteNode& note, HtmlSegmentList& pieces, bool /*export_mode*/) {
    const AnchorList& list = note.rich_text.anchors;
    if (list.GetCount() == 0) {
        return;
    }
    std::vector<const AnchorInfo*> anchors;
    anchors.reserve(list.GetCount());
    for (const AnchorInfo& anchor : list) {
        anchors.push_back(&anchor);
    }
    std::stable_sort(anchors.begin(), anchors.end(), [](const AnchorInfo* a, const AnchorInfo* b) {
        return a->offset < b->offset;
    });
    SegmentWalker walker(pieces);
    CheckpointEvery checkpoint(kItemsPerCheckpoint);
    for (const AnchorInfo* anchor : anchors) {
        checkpoint.Count();
        HtmlSegment piece =
            make_markup_segment("<A name=\"" + escape_attribute_value(anchor->name) + "\"></A>");
        const SegmentWalker::Place at = walker.Containing(anchor->offset);
        if (walker.IsEnd(at.it)) {
            walker.Append(std::move(piece));
        } else if (at.it->IsPicture()) {
            walker.InsertAfter(at, std::move(piece));
        } else {
            walker.SplitAtChar(at, static_cast<int>(anchor->offset - at.start), {piece});
        }
    }
}

void FormatIO_HTML::SegmentsToHtml(HtmlSegmentList& pieces, bool export_mode, std::string& out) {
    remove_bullets(pieces);
    out.clear();
    std::string text;
    std::string previous_text;  // the converted previous piece, when a text piece
    const HtmlSegment* previous = nullptr;
    CheckpointEvery checkpoint(kTextPart);  // bytes of short pieces
    for (auto it = pieces.begin(); it != pieces.end(); ++it) {
        const HtmlSegment& piece = *it;
        checkpoint.Count(static_cast<int64_t>(piece.text.size() - piece.begin) + 1);
        if (!piece.is_text) {
            out += piece.text;
            previous = &piece;
            continue;
        }
        const auto next = std::next(it);
        const bool list_item = next != pieces.end() && is_markup(*next, "</LI>\n");
        if (!export_mode) {
            // Escaped straight into the output, in parts: the path of every
            // note a save writes.
            in_parts(out, piece.View(), [&](std::string_view part) {
                if (list_item) {
                    append_escaped_html_text(text.assign(""), part);
                    remove_line_ends(text);
                    out += text;
                } else {
                    append_lines_with_breaks(out, part, append_escaped_html_text);
                }
            });
            previous = &piece;
            continue;
        }
        text.assign(piece.View());
        escape_html_text(text);
        if (list_item) {
            remove_line_ends(text);
        } else {
            convert_line_ends(text);
        }
        if (export_mode) {
            if (previous && is_markup(*previous, "</p>") && text.compare(0, 4, "<BR>") == 0) {
                text.erase(0, 4);
            }
            const bool line_start =
                previous == nullptr || (previous->is_text && previous_text.size() >= 5 &&
                                        ends_with(previous_text, "<BR>\n"));
            protect_leading_blanks(text, line_start);
            if (!tab_text_.empty()) {
                replace_all(text, "\t", tab_text_.c_str());
            }
        }
        out += text;
        previous_text.swap(text);
        previous = &piece;
    }
}
