// The HTML reader's colour and style tags: FONT, SPAN and the note
// background DIV. A SPAN may add several begin tags at once; the span kinds
// map remembers them by position so that its end tag closes them all.

#include <algorithm>
#include <cassert>
#include <string>
#include <vector>

#include "document/heap_bytes.h"
#include "document/html/format_io_html.h"
#include "document/html/html_css_values.h"
#include "document/note_document.h"
#include "foundation/debug_log.h"

namespace {

// An entry of the span kinds map: its node and its list of a few kinds.
constexpr int64_t kSpanKindsEntryBytes =
    heap_bytes::block(heap_bytes::kTreeNodeLinks + sizeof(std::pair<const int, std::vector<int>>)) +
    heap_bytes::block(8 * sizeof(int));

// At most one apostrophe goes from each end, and each end is judged by itself, so an unpaired one
// is removed too. The second emptiness test is needed because a text of a single apostrophe is
// already empty after the first step.
void strip_apostrophes(std::string& text) {
    if (!text.empty() && text.front() == '\'') {
        text.erase(0, 1);
    }
    if (!text.empty() && text.back() == '\'') {
        text.pop_back();
    }
}

// A font-family value as a font description: the first family without its
// apostrophes, then the style's font size when it has one.
std::string font_family_description(const std::string& style, const std::string& value) {
    std::string family = value;
    strip_apostrophes(family);
    const size_t comma = family.find(',');
    if (comma != std::string::npos) {
        family.erase(comma);
        // Cutting at the comma can bare a closing apostrophe that the first strip could not reach:
        // 'Segoe UI', sans-serif becomes Segoe UI', sans-serif, then Segoe UI', and only this
        // second strip gives Segoe UI.
        strip_apostrophes(family);
    }
    const std::string size = FormatIO_HTML::ParseFontSize(style);
    if (!size.empty()) {
        family += ", " + size;
    }
    return family;
}

}  // namespace

// Handles both the start and the end of FONT, of which only the colour is read. A start tag
// without a readable colour returns before any state changes. The font_color_open_ flag is shared
// with the SPAN handlers: OnSpanEnd looks for an open colour only while it is up.
void FormatIO_HTML::OnFontTag(bool begin, const std::string& attributes) {
    NoteNode* note = CurrentNote();
    if (begin) {
        std::string value;
        NoteColor color;
        if (!note || !GetAttribute(attributes, "color", value) ||
            !parse_html_color(value.c_str(), color)) {
            return;
        }
        font_color_open_ = true;
        // Kept because the end tag brings no attributes: the colour end added later takes its
        // colour from here.
        font_color_ = color;
        // While a title is being read, the colour is stored on the note itself and no formatting
        // tag is made for it.
        if (read_target_ == kReadNoteTitle) {
            note->custom_text_color = color;
            note->use_custom_text_color = true;
        } else {
            AddTag(kFmtColorBegin, CurrentPosition(), &color);
        }
        return;
    }
    if (font_color_open_ && note) {
        debug_log(4, "Close unterminated color span (font tag opened)\n");
        AddTag(kFmtColorEnd, CurrentPosition(), &font_color_);
    } else if (!font_color_open_ && note) {
        debug_log(4, "Detected font color close tag with no opening tag before (offset=%d)\n",
                  CurrentPosition());
    }
    font_color_open_ = false;
}

// Applies a colour to the title or to the text, keeping at most one begin of this kind open. An
// unreadable value returns before the open begin is touched. Only a tag really added is put into
// kinds, so a title colour leaves nothing there for the span's end to close.
void FormatIO_HTML::ApplyStyleColor(const std::string& value, int kind, const char* close_message,
                                    std::vector<int>& kinds) {
    NoteNode* note = CurrentNote();
    assert(note != nullptr);  // OnSpanBegin calls it only with a current note
    NoteColor color;
    if (!note || !parse_html_color(value.c_str(), color)) {
        return;
    }
    if (read_target_ == kReadNoteTitle) {
        if (kind == kFmtBkgColorBegin) {
            note->custom_bkg_color = color;
            note->use_custom_bkg_color = true;
        } else {
            note->custom_text_color = color;
            note->use_custom_text_color = true;
        }
        return;
    }
    const int position = CurrentPosition();
    // The older begin is ended before the new one is added, at the same position: with a
    // background open from 5 and a new one at 12, the first covers 5 to 12 and the second starts
    // at 12. After AddTag the search could find the new begin instead.
    const int open = FindOpenBegin(kind);
    if (open >= 0) {
        debug_log(4, "%s", close_message);
        AddEndFor(open, position);
    }
    AddTag(kind, position, &color);
    kinds.push_back(kind);
}

// Keeps one font begin open at a time. The caller must have checked that there is a current note,
// as it is dereferenced here untested.
void FormatIO_HTML::AddFontTag(const std::string& font, int position, std::vector<int>& kinds) {
    FmtInfoList& tags = CurrentNote()->rich_text.formatting;
    FmtInfo tag;
    tag.kind = kFmtFontBegin;
    tag.offset = position;
    tag.font = font;
    bool handled = false;
    if (!tags.IsEmpty()) {
        FmtInfo& last = tags[tags.GetCount() - 1];
        if (last == tag) {
            debug_log(4, "Ignore multiple font tags on the same offset\n");
            handled = true;
        } else if (last.kind == kFmtFontBegin && last.offset == position) {
            last.font = font;
            // AddTag is not called on this path, so the new font text is reported to the memory
            // count here.
            CountNoteItem(heap_bytes::of(last.font));
            debug_log(4, "Overwrite font start tag on the same offset\n");
            handled = true;
        }
    }
    if (!tags.IsEmpty() && FindOpenBegin(kFmtFontBegin) >= 0) {
        debug_log(4, "Detect already open font span, skip adding this one\n");
        return;
    }
    if (!handled) {
        AddTag(kFmtFontBegin, position, nullptr, &font);
        kinds.push_back(kFmtFontBegin);
    }
}

// Turns one style attribute into title settings or begin tags that all share one position. Each
// helper adds to kinds what it opened, and the list is stored at the end for OnSpanEnd.
void FormatIO_HTML::OnSpanBegin(const std::string& attributes) {
    NoteNode* note = CurrentNote();
    std::string style;
    if (!note || !GetAttribute(attributes, "style", style)) {
        return;
    }
    const int position = CurrentPosition();
    std::vector<int> kinds;
    FmtInfoList& tags = note->rich_text.formatting;
    std::string value;

    // The background-color name is looked up only when the lookup of background fails.
    if (GetStyleValue(style, "background", value) ||
        GetStyleValue(style, "background-color", value)) {
        // Raised before the value is parsed: the flag only permits OnSpanEnd to search for a
        // background begin, and FindOpenBegin there decides whether one is open.
        background_open_ = true;
        ApplyStyleColor(value, kFmtBkgColorBegin,
                        "Detect already open bkg color span, close this one\n", kinds);
    }

    if (GetStyleValue(style, "color", value)) {
        ApplySpanColor(value, position, kinds);
    }

    // A font goes to the title part's font, or becomes a font tag.
    auto apply_font = [&](const std::string& font) {
        if (read_target_ == kReadNoteTitle) {
            note->custom_font = font;
            note->use_custom_font = true;
        } else {
            AddFontTag(font, position, kinds);
        }
    };
    if (GetStyleValue(style, "font", value)) {
        apply_font(value);
    }
    // Comes after font so that a font-family in the same style has the last word, both for the
    // title's font and for a tag just added at this position.
    if (GetStyleValue(style, "font-family", value)) {
        apply_font(font_family_description(style, value));
    }

    if (GetStyleValue(style, "font-weight", value) && value.find("bold") != std::string::npos) {
        if (tags.IsEmpty() || FindOpenBegin(kFmtBoldBegin) < 0) {
            AddTag(kFmtBoldBegin, position);
            kinds.push_back(kFmtBoldBegin);
        } else {
            debug_log(4, "Detect already open bold span, skip adding this one\n");
        }
    }

    int spacing = 100;
    if (ParseLineHeight(style, spacing)) {
        if (tags.IsEmpty() || FindOpenBegin(kFmtLineSpacingBegin) < 0) {
            AddTag(kFmtLineSpacingBegin, position, nullptr, nullptr, spacing);
            kinds.push_back(kFmtLineSpacingBegin);
        } else {
            debug_log(4, "Detect already open line spacing span, skip adding this one\n");
        }
    }

    // A single kind needs no entry, since OnSpanEnd finds it by search. With a colour and bold
    // both begun at 12, the entry under 12 lets one end tag at 20 close the two; without it only
    // one would be closed.
    if (kinds.size() >= 2) {
        span_kinds_[position] = kinds;
        CountDocumentItem(kSpanKindsEntryBytes);
    }
}

// Unlike ApplyStyleColor, this ends an open colour even when the new value cannot be parsed. It
// relies on OnSpanBegin for a current note.
void FormatIO_HTML::ApplySpanColor(const std::string& value, int position,
                                   std::vector<int>& kinds) {
    NoteNode* note = CurrentNote();
    FmtInfoList& tags = note->rich_text.formatting;
    NoteColor color;
    const bool parsed = parse_html_color(value.c_str(), color);
    bool recolored = false;
    if (parsed && font_color_open_) {
        const int at = FindColorBeginAt(position);
        if (at > 0) {
            tags[at].color = color;
            debug_log(4, "Found already exisitng color open tag at the same offset\n");
            recolored = true;
        }
    }
    const int open = tags.IsEmpty() ? -1 : FindOpenBegin(kFmtColorBegin);
    if (open >= 0) {
        debug_log(4, "Detect already open color span, close this one\n");
        AddEndFor(open, position);
    }
    if (parsed && !recolored) {
        if (read_target_ == kReadNoteTitle) {
            note->custom_text_color = color;
            note->use_custom_text_color = true;
        } else {
            AddTag(kFmtColorBegin, position, &color);
            kinds.push_back(kFmtColorBegin);
        }
    }
    font_color_open_ = true;
}

// An end tag does not say what its start opened, so the open begin with the highest index is
// taken, and its offset leads to the other kinds begun with it.
void FormatIO_HTML::OnSpanEnd() {
    NoteNode* note = CurrentNote();
    if (!note || note->rich_text.formatting.IsEmpty()) {
        return;
    }
    FmtInfoList& tags = note->rich_text.formatting;
    // A lowered flag gives -1, the same as nothing found, so that kind cannot win the maximum
    // below. With bold at index 3 and a colour at 5, the colour is chosen.
    const int background = background_open_ ? FindOpenBegin(kFmtBkgColorBegin) : -1;
    const int color = font_color_open_ ? FindOpenBegin(kFmtColorBegin) : -1;
    const int chosen =
        std::max({background, color, FindOpenBegin(kFmtFontBegin), FindOpenBegin(kFmtBoldBegin),
                  FindOpenBegin(kFmtLineSpacingBegin)});
    if (chosen < 0) {
        return;
    }
    // Copied out now, because the steps below change the tag list and the index may then point to
    // another tag.
    const int start = tags[chosen].offset;
    const int end = CurrentPosition();
    // text_end_ is the position after the last character of the note that
    // is not a blank, tab or line end: the span holds such a character
    // exactly when that position lies after the span's start.
    const bool empty = text_end_ <= start;
    if (empty) {
        debug_log(4,
                  "Span range %d-%d is covering only whitespace or images, will delete span "
                  "tags\n",
                  start, end);
    }
    auto group = span_kinds_.find(start);
    if (group != span_kinds_.end()) {
        // Has to be a copy: erasing the entry destroys the list it holds, and the loop still needs
        // it.
        const std::vector<int> kinds = group->second;
        span_kinds_.erase(group);
        CountDocumentItem(-kSpanKindsEntryBytes);
        for (int kind : kinds) {
            // Searched anew for every kind, since each removal or added end can shift the indexes.
            // A kind that was already closed gives -1 and is passed over.
            const int open = FindOpenBegin(kind);
            if (open < 0) {
                continue;
            }
            if (empty) {
                RemoveTag(open);
            } else {
                AddEndFor(open, end);
            }
        }
    } else if (empty) {
        if (chosen == background) {
            debug_log(4, "Remove span tags that span over whitespace\n");
        }
        RemoveTag(chosen);
    } else {
        AddEndFor(chosen, end);
    }
    // Since chosen is not negative here, a kind that was not found, with index -1, cannot match
    // and lower its flag.
    if (chosen == background) {
        background_open_ = false;
    }
    if (chosen == color) {
        font_color_open_ = false;
    }
}

// The colour is set on the note as a whole and makes no formatting tag. The class must be exactly
// note_bkg, and an unreadable colour leaves the note's background as it was.
void FormatIO_HTML::OnDivBegin(const std::string& attributes) {
    NoteNode* note = CurrentNote();
    if (!note) {
        return;
    }
    // In a foreign read the line feed comes for each DIV met within a note, whatever its class, so
    // it precedes the attribute tests.
    if (foreign_) {
        AppendLineFeed();
    }
    std::string div_class;
    std::string style;
    std::string value;
    NoteColor color;
    if (GetAttribute(attributes, "class", div_class) && div_class == "note_bkg" &&
        GetAttribute(attributes, "style", style) &&
        GetStyleValue(style, "background-color", value) && parse_html_color(value.c_str(), color)) {
        note->custom_note_bkg_color = color;
        note->use_custom_note_bkg_color = true;
    }
}
