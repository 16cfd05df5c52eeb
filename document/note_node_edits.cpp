// NoteNode: content hashes, the repair after loading, and keeping links,
// anchors, pictures and formatting in step with edits of the text.

#include <algorithm>
#include <utility>
#include <vector>

#include "document/note_hashes.h"
#include "document/note_node.h"
#include "document/position_math.h"
#include "document/utf8_offsets.h"
#include "foundation/debug_log.h"

namespace {

bool is_dynamic(const NoteFormatHooks* format) {
    return format && format->IsDynamic();
}

}  // namespace

void NoteNode::SetText(const char* text, const char* text_hash_in, const char* html_hash_in,
                       bool compute_missing) {
    rich_text.SetText(text ? text : "");
    if (text_hash_in && *text_hash_in) {
        text_hash = text_hash_in;
    } else if (compute_missing) {
        calc_sha1_hex(rich_text.GetText(), text_hash);
    }
    if (html_hash_in && *html_hash_in) {
        html_hash = html_hash_in;
    } else if (compute_missing) {
        calc_note_html_hash(*this, html_hash);  // stays empty when not rendered
    }
}

void NoteNode::UpdateHashes() {
    calc_sha1_hex(rich_text.GetText(), text_hash);
    if (rich_text.IsPlainText()) {
        html_hash = text_hash;
    } else {
        calc_note_html_hash(*this, html_hash);  // stays empty when not rendered
    }
}

std::string NoteNode::ToHtml(bool fragment) const {
    std::string html;
    if (!render_note_html(*this, fragment, html)) {
        return std::string();
    }
    return html;
}

void NoteNode::AutoFix(NoteFormatHooks* format) {
    FmtInfoList& fmt = rich_text.formatting;
    // Whether a tag goes depends only on the tags after it, and only the tag
    // looked at can go: the tags after it are always those read. So every
    // tag's end is found in one pass, and the list is thinned in one more
    // (a tag at a time would be quadratic in a note's formatting).
    const std::vector<int> ends = fmt.MatchingEnds();
    std::vector<bool> drop(static_cast<size_t>(fmt.GetCount()), false);
    for (int i = 0; i < fmt.GetCount(); ++i) {
        const FmtInfo& tag = fmt[i];
        const bool default_spacing =
            (tag.kind == kFmtLineSpacingBegin || tag.kind == kFmtLineSpacingEnd) &&
            tag.value == kFmtDefaultValue;
        drop[static_cast<size_t>(i)] = default_spacing || (fmt_is_begin(tag.kind) && ends[i] < 0);
    }
    fmt.RemoveMarked(drop);

    PicList& pics = rich_text.pictures;
    int total = rich_text.GetLength();
    // The same tests, a picture at a time, against the last picture kept,
    // but without closing each gap (a picture at a time would be quadratic
    // in a note's pictures): the kept pictures gather at the front, the
    // dropped ones behind them, and the list is cut once at the end. The
    // picture looked at is swapped to the front of the dropped ones first,
    // so its index is the one it has in the list as it stands after the
    // drops before it, which is what the format is told.
    int kept = 0;
    for (int k = 0; k < pics.GetCount(); ++k) {
        std::swap(pics[kept], pics[k]);
        const int offset = pics[kept].offset;
        if (offset < 0 || offset >= total) {
            debug_log(3, "AutoFix - remove pix #%d having invalid offset (%d/%d)\n", kept + 1,
                      offset, total);
        } else if (kept > 0 && offset <= pics[kept - 1].offset) {
            debug_log(3,
                      "AutoFix - remove pix #%d with same or smaller offset than preceeding image "
                      "(%d, %d, total=%d)\n",
                      kept + 1, offset, pics[kept - 1].offset, total);
        } else {
            ++kept;
            continue;
        }
        if (is_dynamic(format)) {
            format->OnNodePixDeleted(*this, kept);
        }
        // The position the picture took goes. A negative offset stood for no
        // position of the content; its picture counted before the first one.
        const int at = std::max(offset, 0);
        rich_text.formatting.OnTextDeleted(at, 1);
        rich_text.links.OnTextDeleted(at, 1);
        rich_text.anchors.OnTextDeleted(at, 1);
        --total;
        // Each drop walks the whole formatting: with very many of both, a
        // bounded format stops the repair, and the pictures not looked at
        // go unseen with the dropped ones.
        if (format && format->OutOfTime()) {
            debug_log(3, "AutoFix - out of time, %d pictures not looked at\n",
                      pics.GetCount() - k - 1);
            break;
        }
    }
    pics.Truncate(kept);
}

void NoteNode::DeleteText(int start, int count, NoteFormatHooks* format,
                          PictureObserver* observer) {
    const int length = rich_text.GetLength();
    start = clamp_pos(start, length);
    // A count of 0 or less deletes to the end: the pictures told of the
    // deletion below are then exactly the ones that go.
    if (count <= 0 || count > length - start) {
        count = length - start;
    }
    if (count <= 0) {
        return;
    }
    const int end = start + count;
    const PicList& pics = rich_text.pictures;
    for (int i = 0; i < pics.GetCount(); ++i) {
        const int offset = pics[i].offset;
        if (offset < start || offset >= end) {
            continue;
        }
        if (observer) {
            observer->OnPictureRemoved(pics[i]);
        }
        if (is_dynamic(format)) {
            format->OnNodePixDeleted(*this, i);
        }
    }
    rich_text.DeleteRange(start, count, -1);
    UpdateHashes();
}

void NoteNode::DropPicture(int index, int dropped, NoteFormatHooks* format,
                           PictureObserver* observer) {
    PicList& pics = rich_text.pictures;
    // The tags already moved back once for every picture dropped before this
    // one; the picture's own offset has not.
    const int offset = sat_sub(pics[index].offset, dropped);
    if (observer) {
        observer->OnPictureRemoved(pics[index]);
    }
    if (is_dynamic(format)) {
        format->OnNodePixDeleted(*this, index);
    }
    FmtInfoList& fmt = rich_text.formatting;
    for (int k = 0; k < fmt.GetCount(); ++k) {
        if (fmt[k].offset > offset) {
            fmt[k].offset = sat_sub(fmt[k].offset, 1);
        }
    }
    pics.Remove(index, false);
}

void NoteNode::OnTextDeleted(int start, int formatting_count, int count, NoteFormatHooks* format,
                             PictureObserver* observer) {
    rich_text.links.OnTextDeleted(start, count);
    rich_text.anchors.OnTextDeleted(start, count);
    PicList& pics = rich_text.pictures;
    const int end = sat_add(start, count);
    int dropped = 0;
    for (int i = 0; i < pics.GetCount();) {
        const int offset = pics[i].offset;
        if (offset < start) {
            ++i;
        } else if (count > 0 && offset >= end) {
            pics[i].offset = sat_sub(offset, count);
            ++i;
        } else {
            DropPicture(i, dropped++, format, observer);
        }
    }
    rich_text.formatting.OnTextDeleted(start, formatting_count);
}

void NoteNode::OnTextInserted(int pos, int count, const char* text, bool formatting_flag,
                              bool insert_text) {
    if (count > 0 && insert_text && text) {
        rich_text.InsertTextAt(text, pos - rich_text.pictures.LowerBound(pos));
    }
    rich_text.links.OnTextInserted(pos, count, text);
    int before = 0;
    rich_text.pictures.OnTextInserted(pos, count, before);
    rich_text.formatting.OnTextInserted(pos, count, text, formatting_flag);
    rich_text.anchors.OnTextInserted(pos, count);
}

void NoteNode::OnTextReplaced(int start, int end, const char* text, NoteFormatHooks* format) {
    rich_text.links.OnTextReplaced(start, end, text);
    const int len = text ? utf8_length(text) : 0;
    const int delta = sat_sub(len, sat_sub(end, start));
    PicList& pics = rich_text.pictures;
    int dropped = 0;
    for (int i = 0; i < pics.GetCount();) {
        const int offset = pics[i].offset;
        if (offset > end) {
            pics[i].offset = sat_add(offset, delta);
            ++i;
        } else if (offset >= start) {
            DropPicture(i, dropped++, format, nullptr);
        } else {
            ++i;
        }
    }
    rich_text.formatting.OnTextReplaced(start, end, text);
}
