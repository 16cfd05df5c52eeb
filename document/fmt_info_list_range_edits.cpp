// FmtInfoList: applying, clearing, copying and inserting formatting over a
// range of positions.

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "document/fmt_info_list.h"
#include "document/position_math.h"

namespace {

// The colour of tags that carry none.
constexpr NoteColor kNoColor = {0, 0, 0, 0};

// The alignments; one excludes the others.
constexpr int kAlignKinds[] = {kFmtAlignLeftBegin, kFmtAlignRightBegin, kFmtAlignCenterBegin,
                               kFmtAlignJustifyBegin};

// What AddFormat with kind 0 removes: every formatting but bullets.
constexpr int kRemovableKinds[] = {
    kFmtBoldBegin,       kFmtItalicBegin,      kFmtUnderlineBegin,    kFmtStrikeBegin,
    kFmtColorBegin,      kFmtBkgColorBegin,    kFmtFontBegin,         kFmtAlignLeftBegin,
    kFmtAlignRightBegin, kFmtAlignCenterBegin, kFmtAlignJustifyBegin, kFmtSuperscriptBegin,
    kFmtSubscriptBegin,  kFmtLineSpacingBegin, kFmtTextIndentBegin};

FmtInfo make_tag(int kind, int offset, const NoteColor& color, const std::string& font, int value) {
    FmtInfo tag;
    tag.kind = kind;
    tag.offset = offset;
    tag.color = color;
    tag.font = font;
    tag.value = value;
    return tag;
}

// Whether a span of `kind` whose begin is the last such begin before `index`
// (walking backward, stopping at its end kind) is still open at `index`.
bool span_open_before(const FmtInfoList& list, int index, int begin_kind, int* value) {
    for (int i = index - 1; i >= 0; --i) {
        if (list[i].kind == begin_kind + 1) {
            return false;
        }
        if (list[i].kind == begin_kind) {
            *value = list[i].value;
            return true;
        }
    }
    return false;
}

}  // namespace

void FmtInfoList::ClearRange(int start, int end, int kind, bool with_font_style) {
    if (!fmt_is_begin(kind)) {
        return;
    }
    const int end_kind = fmt_partner(kind);

    // A span open at start: the last begin before start, unless the first end
    // after it that is not beyond start closes it before start.
    int open_at_start = -1;
    for (int i = 0; i < GetCount() && tags_[i].offset < start; ++i) {
        if (tags_[i].kind == kind) {
            open_at_start = i;
        }
    }
    if (open_at_start >= 0) {
        for (int i = open_at_start + 1; i < GetCount() && tags_[i].offset <= start; ++i) {
            if (tags_[i].kind == end_kind) {
                if (tags_[i].offset < start) {
                    open_at_start = -1;
                }
                break;
            }
        }
    }
    // A span open at end: the first end beyond end, unless a begin comes first.
    int open_at_end = -1;
    for (int i = UpperIndex(end, false); i < GetCount(); ++i) {
        if (tags_[i].kind == kind) {
            break;
        }
        if (tags_[i].kind == end_kind) {
            open_at_end = i;
            break;
        }
    }
    FmtInfo f = open_at_start >= 0 ? tags_[open_at_start] : FmtInfo();
    FmtInfo g = open_at_end >= 0 ? tags_[open_at_end] : FmtInfo();

    std::erase_if(tags_, [&](const FmtInfo& t) {
        return (t.kind == kind || t.kind == end_kind) && t.offset >= start && t.offset <= end;
    });
    if (open_at_start >= 0) {
        InsertSorted(make_tag(end_kind, start, f.color, f.font, f.value), 0);
    }
    if (open_at_end >= 0) {
        InsertSorted(make_tag(kind, end, g.color, g.font, g.value), 0);
    }
    if (with_font_style && (kind == kFmtBoldBegin || kind == kFmtItalicBegin)) {
        ApplyFontStyle(start, end, kind, false);
    }
}

void FmtInfoList::InsertPair(int start, int end, int kind, const NoteColor& color,
                             const std::string& font, int value) {
    InsertSorted(make_tag(kind, start, color, font, value), 0);
    InsertSortedBefore(make_tag(fmt_partner(kind), end, color, font, value));
}

// Bold and italic carried by the style words of the font spans that meet
// [start, end], each kept as begin -> end.
struct FontStyleRanges {
    std::map<int, int> bold;
    std::map<int, int> italic;
};

static FontStyleRanges font_style_ranges(const FmtInfoList& list, int start, int end) {
    FontStyleRanges ranges;
    for (int i = 0; i < list.GetCount(); ++i) {
        if (list[i].kind != kFmtFontBegin) {
            continue;
        }
        const int m = list.FindMatchingEnd(i);
        if (m < 0) {
            continue;
        }
        const int b = list[i].offset;
        const int e = list[m].offset;
        const bool meets = (b >= start && b < end) || (e >= start && e < end) ||
                           (start >= b && start < e) || (end >= b && end < e);
        if (!meets) {
            continue;
        }
        if (list[i].font.find(" Bold") != std::string::npos) {
            ranges.bold[b] = e;
        }
        if (list[i].font.find(" Italic") != std::string::npos) {
            ranges.italic[b] = e;
        }
    }
    return ranges;
}

void FmtInfoList::AddFormat(int start, int end, int kind, const NoteColor& color, const char* font,
                            int value) {
    // An empty span cannot be kept in tag order (its end would sort before
    // its begin), so there is nothing to apply.
    if (start >= end) {
        return;
    }
    if (kind == kFmtFontBegin) {
        AddFont(start, end, font ? font : "");
        return;
    }
    if (kind != kFmtRemoveAll) {
        ClearRange(start, end, kind, false);
    }

    NoteColor pair_color = kNoColor;
    const std::string pair_font;
    int pair_value = kFmtDefaultValue;
    switch (kind) {
        case kFmtBoldBegin:
        case kFmtItalicBegin:
        case kFmtUnderlineBegin:
        case kFmtStrikeBegin:
        case kFmtListBegin:
            InsertPair(start, end, kind, pair_color, pair_font, pair_value);
            break;
        case kFmtLineBegin:
            InsertPair(start, end, kind, pair_color, pair_font, pair_value);
            return;
        case kFmtColorBegin:
        case kFmtBkgColorBegin:
            pair_color = color;
            InsertPair(start, end, kind, pair_color, pair_font, pair_value);
            SplitParamSpans();
            break;
        case kFmtAlignLeftBegin:
        case kFmtAlignRightBegin:
        case kFmtAlignCenterBegin:
        case kFmtAlignJustifyBegin:
            for (int other : kAlignKinds) {
                if (other != kind) {
                    ClearRange(start, end, other, true);
                }
            }
            InsertPair(start, end, kind, pair_color, pair_font, pair_value);
            break;
        case kFmtSuperscriptBegin:
            ClearRange(start, end, kFmtSubscriptBegin, true);
            InsertPair(start, end, kind, pair_color, pair_font, pair_value);
            break;
        case kFmtSubscriptBegin:
            ClearRange(start, end, kFmtSuperscriptBegin, true);
            InsertPair(start, end, kind, pair_color, pair_font, pair_value);
            break;
        case kFmtLineSpacingBegin:
            ClearRange(start, end, kFmtLineSpacingBegin, true);
            pair_value = value;
            InsertPair(start, end, kind, pair_color, pair_font, pair_value);
            SplitParamSpans();
            break;
        case kFmtTextIndentBegin:
            ClearRange(start, end, kFmtTextIndentBegin, true);
            pair_value = value;
            InsertPair(start, end, kind, pair_color, pair_font, pair_value);
            break;
        case kFmtRemoveAll:
            for (int k : kRemovableKinds) {
                ClearRange(start, end, k, true);
            }
            return;
        default:
            break;
    }
    MergeTouching(start, end, kind, pair_color, pair_font, pair_value);
}

void FmtInfoList::AddFont(int start, int end, const std::string& font) {
    // The style words of the fonts about to be replaced become tags again.
    const FontStyleRanges styles = font_style_ranges(*this, start, end);
    ClearRange(start, end, kFmtFontBegin, false);
    if (!font.empty()) {
        InsertPair(start, end, kFmtFontBegin, kNoColor, font, kFmtDefaultValue);
        SplitParamSpans();
    }
    for (const auto& [b, e] : styles.bold) {
        AddFormat(b, e, kFmtBoldBegin, kNoColor, nullptr, kFmtDefaultValue);
    }
    for (const auto& [b, e] : styles.italic) {
        AddFormat(b, e, kFmtItalicBegin, kNoColor, nullptr, kFmtDefaultValue);
    }
    // Inside the font spans bold and italic move into the font texts.
    std::vector<std::tuple<int, int, int>> styled;  // begin, end, kind
    for (int i = 0; i < GetCount(); ++i) {
        const int k = tags_[i].kind;
        if (k != kFmtBoldBegin && k != kFmtItalicBegin) {
            continue;
        }
        const int m = FindMatchingEnd(i);
        if (m >= 0) {
            styled.emplace_back(tags_[i].offset, tags_[m].offset, k);
        }
    }
    for (const auto& [b, e, k] : styled) {
        ApplyFontStyle(b, e, k, true);
    }
}

// The format whose spans MergeTouching joins.
struct SpanFormat {
    int kind;  // the begin kind
    const NoteColor& color;
    const std::string& font;
    int value;

    bool IsBegin(const FmtInfo& tag) const { return tag.IsSameFormat(kind, color, font, value); }
    bool IsEnd(const FmtInfo& tag) const {
        return tag.IsSameFormat(fmt_partner(kind), color, font, value);
    }
};

// Joins the span that begins at `start` with what runs into it.
static void join_at_start(FmtInfoList& list, int start, const SpanFormat& format) {
    int b = -1;
    for (int i = 0; i < list.GetCount() && list[i].offset <= start; ++i) {
        if (list[i].offset == start && format.IsBegin(list[i])) {
            b = i;
        }
    }
    if (b < 0) {
        return;
    }
    // A span of the same format that ends at start runs on into this one.
    for (int i = b - 1; i >= 0; --i) {
        if (!format.IsEnd(list[i])) {
            continue;
        }
        if (list[i].offset == start) {
            list.Remove(i);
            --b;
        }
        break;
    }
    // An open begin of the same format before it makes this begin redundant.
    for (int i = b - 1; i >= 0; --i) {
        if (format.IsEnd(list[i])) {
            break;
        }
        if (format.IsBegin(list[i])) {
            list.Remove(b);
            b = i;
            break;
        }
    }
    // Begins of the same format inside the span are redundant.
    for (int i = b + 1; i < list.GetCount();) {
        if (format.IsEnd(list[i])) {
            break;
        }
        if (format.IsBegin(list[i])) {
            list.Remove(i);
            continue;
        }
        ++i;
    }
}

// Joins the span that ends at `end` with what follows it.
static void join_at_end(FmtInfoList& list, int end, const SpanFormat& format) {
    int e = -1;
    for (int i = 0; i < list.GetCount() && list[i].offset <= end; ++i) {
        if (list[i].offset == end && format.IsEnd(list[i])) {
            e = i;
            break;
        }
    }
    if (e < 0) {
        return;
    }
    // A span of the same format that begins at end continues this one.
    for (int i = e + 1; i < list.GetCount(); ++i) {
        if (format.IsBegin(list[i])) {
            if (list[i].offset == end) {
                list.Remove(i);
            }
            break;
        }
        if (format.IsEnd(list[i])) {
            list.Remove(e);
            e = i - 1;
            break;
        }
    }
    // An end of the same format further on makes this end redundant.
    for (int i = e + 1; i < list.GetCount(); ++i) {
        if (format.IsBegin(list[i])) {
            break;
        }
        if (format.IsEnd(list[i])) {
            list.Remove(e);
            break;
        }
    }
}

void FmtInfoList::MergeTouching(int start, int end, int kind, const NoteColor& color,
                                const std::string& font, int value) {
    if (!fmt_is_begin(kind)) {
        return;
    }
    const SpanFormat format{kind, color, font, value};
    join_at_start(*this, start, format);
    join_at_end(*this, end, format);
    if (kind == kFmtBoldBegin || kind == kFmtItalicBegin) {
        ApplyFontStyle(start, end, kind, true);
    }
}

void FmtInfoList::ApplyFontStyle(int start, int end, int kind, bool add) {
    if ((kind != kFmtBoldBegin && kind != kFmtItalicBegin) || start >= end) {
        return;
    }
    const bool bold = kind == kFmtBoldBegin;
    const std::string word = bold ? "Bold" : "Italic";
    std::map<int, int> changed;  // covered part of every changed span: from -> to

    for (int i = 0; i < GetCount() && tags_[i].offset <= end; ++i) {
        if (tags_[i].kind != kFmtFontBegin) {
            continue;
        }
        int m = FindMatchingEnd(i);
        if (m < 0) {
            continue;
        }
        const int b = tags_[i].offset;
        const int e = tags_[m].offset;
        // A span that begins at end covers nothing of the range; skipping it
        // also keeps the walk from taking up the span it reopens at end.
        if (b >= end || e <= start) {
            continue;
        }
        const std::string old_font = tags_[i].font;
        const size_t at = old_font.find(word);
        const bool has = at != std::string::npos;
        if (has == add) {
            continue;
        }

        std::string new_font = old_font;
        if (!add) {
            // The word and the blank after it.
            new_font.erase(at, word.size() + 1);
        } else if (bold && old_font.size() > 6 && old_font.find(" Italic") != std::string::npos) {
            new_font.insert(old_font.find(" Italic"), " Bold");
        } else {
            size_t blank = old_font.rfind(' ');
            if (blank == std::string::npos) {
                new_font += " " + word;
            } else {
                new_font.insert(blank, " " + word);
            }
        }

        if (b < start) {
            int at_index =
                InsertSorted(make_tag(kFmtFontEnd, start, kNoColor, old_font, kFmtDefaultValue), 0);
            tags_.insert(tags_.begin() + at_index + 1,
                         make_tag(kFmtFontBegin, start, kNoColor, new_font, kFmtDefaultValue));
            if (at_index <= m) {
                m += 2;
            }
        } else {
            tags_[i].font = new_font;
        }
        if (e > end) {
            int at_index =
                InsertSorted(make_tag(kFmtFontEnd, end, kNoColor, new_font, kFmtDefaultValue), 0);
            tags_.insert(tags_.begin() + at_index + 1,
                         make_tag(kFmtFontBegin, end, kNoColor, old_font, kFmtDefaultValue));
        } else {
            tags_[m].font = new_font;
        }
        changed[std::max(b, start)] = std::min(e, end);
    }
    // Inside a font span bold and italic live in the font text, not in tags.
    for (const auto& [from, to] : changed) {
        ClearRange(from, to, kind, false);
    }
}

void FmtInfoList::SplitParamSpans() {
    for (int i = 0; i < GetCount(); ++i) {
        if (!FmtInfo::IsParamBeginTag(tags_[i].kind)) {
            continue;
        }
        int m = FindMatchingEnd(i);
        if (m < 0 || m == i + 1) {
            continue;
        }
        const FmtInfo begin = tags_[i];
        const int begin_offset = begin.offset;
        const int end_offset = tags_[m].offset;
        for (int j = i + 1; j < m; ++j) {
            const FmtInfo& t = tags_[j];
            if (t.offset == begin_offset || t.offset == end_offset) {
                continue;
            }
            int at;
            if (FmtInfo::IsParamBeginTag(t.kind)) {
                at = j;
            } else if (FmtInfo::IsParamEndTag(t.kind)) {
                const int d = t.offset;
                at = j;
                while (at < m && tags_[at].offset == d && FmtInfo::IsParamEndTag(tags_[at].kind)) {
                    ++at;
                }
            } else {
                continue;
            }
            // Close the span at d and reopen it right behind.
            FmtInfo close = tags_[m];
            close.offset = t.offset;
            FmtInfo reopen = begin;
            reopen.offset = t.offset;
            tags_.insert(tags_.begin() + at, close);
            tags_.insert(tags_.begin() + at + 1, reopen);
            break;
        }
    }
}

// The kinds whose spans carry no parameter, so that Normalize tracks them by
// one open flag each.
constexpr int kFlagSpanKinds = 6;

// The open flag of a flag span kind (begin or end); -1 for other kinds.
static int flag_index(int kind) {
    switch (kind) {
        case kFmtBoldBegin:
        case kFmtBoldEnd:
            return 0;
        case kFmtItalicBegin:
        case kFmtItalicEnd:
            return 1;
        case kFmtUnderlineBegin:
        case kFmtUnderlineEnd:
            return 2;
        case kFmtStrikeBegin:
        case kFmtStrikeEnd:
            return 3;
        case kFmtListBegin:
        case kFmtListEnd:
            return 4;
        case kFmtLineBegin:
        case kFmtLineEnd:
            return 5;
        default:
            return -1;
    }
}

// What is open at the current tag of Normalize's pass.
struct OpenFormat {
    bool flags[kFlagSpanKinds] = {};
    NoteColor fg = kFmtBlack;
    NoteColor bg = kFmtWhite;
    std::string font;
};

// A colour begin that changes the open colour closes the old one first: the
// end is inserted before it and `index` moves on to the begin.
static bool drops_color_begin(FmtInfoList& list, int& index, OpenFormat& open_format) {
    const FmtInfo& t = list[index];
    NoteColor& open = t.kind == kFmtColorBegin ? open_format.fg : open_format.bg;
    const NoteColor none = t.kind == kFmtColorBegin ? kFmtBlack : kFmtWhite;
    if (same_color(t.color, open) || same_color(t.color, none)) {
        return true;
    }
    const NoteColor color = t.color;
    if (!same_color(open, none)) {
        FmtInfo close = t;
        close.kind = t.kind + 1;
        close.color = open;
        list.InsertAt(index, close);
        ++index;
    }
    open = color;
    return false;
}

// Whether Normalize drops the tag at `index`, given what is open before it;
// `open_format` then takes the tag in.
static bool normalize_drops(FmtInfoList& list, int& index, OpenFormat& open_format) {
    const FmtInfo& t = list[index];
    const int flag = flag_index(t.kind);
    if (flag >= 0) {
        bool& open = open_format.flags[flag];
        if (fmt_is_begin(t.kind) == open) {
            return true;
        }
        open = !open;
        return false;
    }
    if (t.kind == kFmtColorBegin || t.kind == kFmtBkgColorBegin) {
        return drops_color_begin(list, index, open_format);
    }
    if (t.kind == kFmtColorEnd || t.kind == kFmtBkgColorEnd) {
        NoteColor& open = t.kind == kFmtColorEnd ? open_format.fg : open_format.bg;
        const NoteColor none = t.kind == kFmtColorEnd ? kFmtBlack : kFmtWhite;
        if (!same_color(t.color, open) || same_color(t.color, none)) {
            return true;
        }
        open = none;
        return false;
    }
    if (t.kind == kFmtFontBegin) {
        if (t.font == open_format.font) {
            return true;
        }
        open_format.font = t.font;
        return false;
    }
    if (t.kind == kFmtFontEnd) {
        if (open_format.font.empty()) {
            return true;
        }
        open_format.font.clear();
    }
    return false;
}

void FmtInfoList::Normalize() {
    Sort();
    OpenFormat open_format;
    for (int i = 0; i < GetCount();) {
        if (normalize_drops(*this, i, open_format)) {
            tags_.erase(tags_.begin() + i);
        } else {
            ++i;
        }
    }
}

int FmtInfoList::CopyRange(FmtInfoList& target, int start, int count) const {
    target.Clear();
    const int end = sat_add(start, count);
    FmtState state;
    int last = GetStateAt(start, state, 0, false);
    int written = 0;
    if (start >= 1) {
        const std::pair<bool, int> flags[] = {
            {state.bold, kFmtBoldBegin},           {state.italic, kFmtItalicBegin},
            {state.underline, kFmtUnderlineBegin}, {state.strike, kFmtStrikeBegin},
            {state.list, kFmtListBegin},           {state.line, kFmtLineBegin},
        };
        for (const auto& [set, kind] : flags) {
            if (set) {
                target.Add(make_tag(kind, 0, kNoColor, "", kFmtDefaultValue));
            }
        }
        if (!state.font.empty()) {
            target.Add(make_tag(kFmtFontBegin, 0, kNoColor, state.font, kFmtDefaultValue));
        }
        if (!same_color(state.fg, kFmtBlack)) {
            target.Add(make_tag(kFmtColorBegin, 0, state.fg, "", kFmtDefaultValue));
        }
        if (!same_color(state.bg, kFmtWhite)) {
            target.Add(make_tag(kFmtBkgColorBegin, 0, state.bg, "", kFmtDefaultValue));
        }
        written = target.GetCount();
        int value = kFmtDefaultValue;
        if (span_open_before(*this, UpperIndex(start, true), kFmtTextIndentBegin, &value)) {
            target.Add(make_tag(kFmtTextIndentBegin, 0, kNoColor, "", value));
        }
        if (span_open_before(*this, UpperIndex(start, true), kFmtLineSpacingBegin, &value)) {
            target.Add(make_tag(kFmtLineSpacingBegin, 0, kNoColor, "", value));
        }
    }
    for (const FmtInfo& tag : tags_) {
        if (tag.offset >= start && tag.offset <= end) {
            target.InsertSorted(tag, -start);
        }
    }

    GetStateAt(end, state, last + 1, true);
    const std::pair<bool, int> closes[] = {
        {state.bold, kFmtBoldEnd},           {state.italic, kFmtItalicEnd},
        {state.underline, kFmtUnderlineEnd}, {state.strike, kFmtStrikeEnd},
        {state.line, kFmtLineEnd},           {state.list, kFmtListEnd},
    };
    for (const auto& [set, kind] : closes) {
        if (set) {
            target.InsertSorted(make_tag(kind, count, kNoColor, "", kFmtDefaultValue), 0);
        }
    }
    if (!state.font.empty()) {
        target.InsertSorted(make_tag(kFmtFontEnd, count, kNoColor, state.font, kFmtDefaultValue),
                            0);
    }
    if (!same_color(state.fg, kFmtBlack)) {
        target.InsertSorted(make_tag(kFmtColorEnd, count, state.fg, "", kFmtDefaultValue), 0);
    }
    if (!same_color(state.bg, kFmtWhite)) {
        target.InsertSorted(make_tag(kFmtBkgColorEnd, count, state.bg, "", kFmtDefaultValue), 0);
    }
    int value = kFmtDefaultValue;
    if (span_open_before(*this, UpperIndex(end, false), kFmtTextIndentBegin, &value)) {
        target.InsertSorted(make_tag(kFmtTextIndentEnd, count, kNoColor, "", value), 0);
    }
    if (span_open_before(*this, UpperIndex(end, false), kFmtLineSpacingBegin, &value)) {
        target.InsertSorted(make_tag(kFmtLineSpacingEnd, count, kNoColor, "", value), 0);
    }
    return written;
}

bool FmtInfoList::RangeHasTag(int kind, int start, int count) const {
    FmtInfoList copy;
    CopyRange(copy, start, count);
    return copy.CountTag(kind) > 0;
}

void FmtInfoList::InsertList(const FmtInfoList& other, int position, int length) {
    for (FmtInfo& t : tags_) {
        if (t.offset >= position) {
            t.offset = sat_add(t.offset, length);
        }
    }
    for (int i = 0; i < other.GetCount(); ++i) {
        const FmtInfo& begin = other[i];
        if (!fmt_is_begin(begin.kind)) {
            continue;
        }
        int p = other.FindPartner(begin.kind, i + 1, true, false, -1);
        if (p < 0) {
            continue;
        }
        AddFormat(sat_add(position, begin.offset), sat_add(position, other[p].offset), begin.kind,
                  begin.color, begin.font.c_str(), begin.value);
    }
    Normalize();
}
