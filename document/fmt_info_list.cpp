/*
 * Holds a note's formatting tags in one flat vector and answers questions by walking it: where a
 * tag belongs, which end closes a begin, what formatting is in force at a position. UpperIndex
 * gives both sorted inserts their place, and FindTagFrom serves the range queries, which pair tags
 * by kind alone. FindMatchingEnd, FindMatchingBegin and MatchingEnds compare parameters as well,
 * the last through keys that have to agree with FmtInfo::IsSameFormat. FindTagAtOffset and
 * GetStateAt stop once the offsets have gone far enough, so they rely on the ascending order that
 * Sort establishes.
 */
#include "document/fmt_info_list.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "document/position_math.h"
#include "foundation/handler_turn.h"

namespace {

// Tags copied between two of the handler's checkpoints.
constexpr int64_t kTagsPerPart = 4096;

// Rank of a kind among the tags at one offset (see FmtInfoList::Sort). The
// order it gives keeps, for every pair of kinds, "end kinds before begin
// kinds", "end kinds by descending kind", "begin kinds by ascending kind" and
// the bullet rules "list begin before line begin" and "line end before list
// end". Two further bullet rules, "list begin before line end" and "line begin
// before list end", form cycles with the general ones (2 before 11, 11 before
// 14, 14 before 2; 12 before 1, 1 before 13, 13 before 12) and are the only
// ones given up: a comparison with cycles is no ordering at all. They could
// only matter where one list closes and another opens at the same offset, and
// there keeping them would pair a list begin with the end of the list before.
int64_t kind_rank(int kind) {
    if (fmt_is_begin(kind)) {
        return kind;
    }
    // Negating the kind makes the order descending, so a line end (14) ranks below a bold end (2).
    // The shift by 2^33 keeps ends below every begin even for the smallest int: -2^31 gives 2^31 -
    // 2^33, still negative, which needs 64 bits.
    return -static_cast<int64_t>(kind) - (int64_t{1} << 33);
}

}  // namespace

FmtInfoList& FmtInfoList::operator=(const std::vector<FmtInfo>& tags) {
    tags_ = tags;
    return *this;
}

void FmtInfoList::InsertAt(int index, const FmtInfo& tag) {
    if (index < 0 || index > GetCount()) {
        index = GetCount();
    }
    tags_.insert(tags_.begin() + index, tag);
}

void FmtInfoList::Remove(int index) {
    if (index < 0 || index >= GetCount()) {
        return;
    }
    tags_.erase(tags_.begin() + index);
}

int FmtInfoList::CountTag(int kind) const {
    return static_cast<int>(std::count_if(tags_.begin(), tags_.end(),
                                          [kind](const FmtInfo& t) { return t.kind == kind; }));
}

bool FmtInfoList::operator==(const FmtInfoList& other) const {
    if (GetCount() != other.GetCount()) {
        return false;
    }
    // The order of the tags does not matter, and one tag of the other list can answer for several
    // equal ones here.
    for (const FmtInfo& tag : tags_) {
        bool found = std::any_of(other.tags_.begin(), other.tags_.end(), [&](const FmtInfo& t) {
            return t.kind == tag.kind && t.offset == tag.offset;
        });
        if (!found) {
            return false;
        }
    }
    return true;
}

void FmtInfoList::CopyInParts(const FmtInfoList& other) {
    if (this == &other) {
        return;
    }
    // The copy is built aside and swapped in at the end, so this list keeps its old tags at every
    // checkpoint and also if an allocation throws. The loop holds iterators into the other list,
    // which therefore must not change before it ends.
    std::vector<FmtInfo> copy;
    copy.reserve(other.tags_.size());
    CheckpointEvery checkpoint(kTagsPerPart);
    for (const FmtInfo& tag : other.tags_) {
        copy.push_back(tag);
        checkpoint.Count();
    }
    tags_.swap(copy);
}

// At one offset the kinds 1, 14, 2, 13 come out as 14, 2, 1, 13. Stability matters for equal
// kinds: of two colour begins at one offset the later one stays later, and GetStateAt lets it win.
void FmtInfoList::Sort() {
    std::stable_sort(tags_.begin(), tags_.end(), [](const FmtInfo& a, const FmtInfo& b) {
        if (a.offset != b.offset) {
            return a.offset < b.offset;
        }
        return kind_rank(a.kind) < kind_rank(b.kind);
    });
}

int FmtInfoList::UpperIndex(int offset, bool before) const {
    // For a list out of offset order (as read from a file) this is simply the
    // first tag that qualifies.
    for (int i = 0; i < GetCount(); ++i) {
        // With offsets 0, 5, 5, 9 and offset 5 the result is 1 when before is set and 3 otherwise,
        // the two ends of the run of equal offsets.
        if (before ? tags_[i].offset >= offset : tags_[i].offset > offset) {
            return i;
        }
    }
    return GetCount();
}

int FmtInfoList::InsertSorted(const FmtInfo& tag, int shift) {
    FmtInfo copy = tag;
    // The place is searched with the shifted offset, not the tag's own: CopyRange passes -start,
    // so with start 10 a tag at 12 is filed under 2. The sum saturates because offsets from
    // documents can be any int.
    copy.offset = sat_add(tag.offset, shift);
    int index = UpperIndex(copy.offset, false);
    tags_.insert(tags_.begin() + index, copy);
    return index;
}

// InsertPair places its end tag this way, so that the new span closes ahead of a begin already
// standing at the same offset.
int FmtInfoList::InsertSortedBefore(const FmtInfo& tag) {
    int index = UpperIndex(tag.offset, true);
    tags_.insert(tags_.begin() + index, tag);
    return index;
}

int FmtInfoList::FindPartner(int kind, int start, bool forward, bool stop_at_same,
                             int stop_kind) const {
    if (kind == 0) {
        return -1;
    }
    int partner = fmt_partner(kind);
    int count = GetCount();
    if (forward) {
        // The tag at start is tested too, so a caller looking past a tag passes its index + 1, as
        // InsertList does. Only kinds are compared, never colour, font or value. The clamps here
        // and in the backward walk keep an out-of-range start inside the list.
        for (int i = std::max(start, 0); i < count; ++i) {
            const FmtInfo& t = tags_[i];
            if (stop_at_same && t.kind == kind) {
                return -1;
            }
            if (stop_kind != -1 && t.kind == stop_kind) {
                return -1;
            }
            if (t.kind == partner) {
                return i;
            }
        }
    } else {
        for (int i = std::min(start, count - 1); i >= 0; --i) {
            const FmtInfo& t = tags_[i];
            if (stop_at_same && t.kind == kind) {
                return -1;
            }
            if (stop_kind != -1 && t.kind == stop_kind) {
                return -1;
            }
            if (t.kind == partner) {
                return i;
            }
        }
    }
    return -1;
}

int FmtInfoList::FindTagFrom(int kind, int start, int stop_kind) const {
    for (int i = std::max(start, 0); i < GetCount(); ++i) {
        // The wanted kind is tested before the stop kind, the reverse of FindPartner, so a
        // stop_kind equal to kind does not hide the tag.
        if (tags_[i].kind == kind) {
            return i;
        }
        if (stop_kind != -1 && tags_[i].kind == stop_kind) {
            return -1;
        }
    }
    return -1;
}

int FmtInfoList::FindTagAtOffset(int kind, int offset, int start) const {
    // The walk gives up at the first greater offset: with offsets 0, 9, 5 a search for 5 ends at
    // the 9 and finds nothing.
    for (int i = std::max(start, 0); i < GetCount() && tags_[i].offset <= offset; ++i) {
        if (tags_[i].kind == kind && tags_[i].offset == offset) {
            return i;
        }
    }
    return -1;
}

int FmtInfoList::FindMatchingEnd(int index) const {
    if (index < 0 || index >= GetCount() || !fmt_is_begin(tags_[index].kind)) {
        return -1;
    }
    const FmtInfo& begin = tags_[index];
    int end_kind = fmt_partner(begin.kind);
    for (int i = index + 1; i < GetCount(); ++i) {
        const FmtInfo& t = tags_[i];
        // Tags of another format are passed over: after a red begin, a blue begin or blue end
        // neither stops the walk nor closes the span. This test must come first, because the
        // largest int is its own partner and would otherwise pass for an end.
        if (t.IsSameFormat(begin.kind, begin.color, begin.font, begin.value)) {
            return -1;
        }
        if (t.IsSameFormat(end_kind, begin.color, begin.font, begin.value)) {
            return i;
        }
    }
    return -1;
}

namespace {

// A tag's kind with the parameter FmtInfo::IsSameFormat compares for that
// kind, as one key: two tags of one kind have equal keys exactly when
// IsSameFormat of the one with the other's parameters holds.
std::string format_key(int kind, const NoteColor& color, const std::string& font, int value) {
    // The kind's bytes lead at a fixed length, so keys of different kinds can never be equal,
    // whatever font text or value follows.
    std::string key(reinterpret_cast<const char*>(&kind), sizeof kind);
    // These cases must mirror the switch in IsSameFormat. A parameter compared there but left out
    // here would make MatchingEnds pair tags that FindMatchingEnd keeps apart.
    switch (kind) {
        case kFmtColorBegin:
        case kFmtColorEnd:
        case kFmtBkgColorBegin:
        case kFmtBkgColorEnd:
            for (uint16_t channel : {color.red, color.green, color.blue}) {
                key.append(reinterpret_cast<const char*>(&channel), sizeof channel);
            }
            break;
        case kFmtFontBegin:
            key += font;
            break;
        case kFmtLineSpacingBegin:
        case kFmtLineSpacingEnd:
        case kFmtTextIndentBegin:
        case kFmtTextIndentEnd:
            key.append(reinterpret_cast<const char*>(&value), sizeof value);
            break;
        default:
            break;
    }
    return key;
}

}  // namespace

std::vector<int> FmtInfoList::MatchingEnds() const {
    const int count = GetCount();
    std::vector<int> ends(static_cast<size_t>(count), -1);
    // From the end: the nearest later tag under each key.
    std::unordered_map<std::string, int> nearest;
    // For bold begin, bold begin, bold end at 0, 1, 2, tag 1 sees the end at 2 and no later begin,
    // so it gets 2. Tag 0 then finds a begin at 1, nearer than the end, and stays -1.
    for (int i = count - 1; i >= 0; --i) {
        const FmtInfo& t = tags_[i];
        std::string own = format_key(t.kind, t.color, t.font, t.value);
        if (fmt_is_begin(t.kind)) {
            auto same = nearest.find(own);
            auto end = nearest.find(format_key(fmt_partner(t.kind), t.color, t.font, t.value));
            // The walk of FindMatchingEnd tests "same begin" before "end" at
            // every tag, so a tag that is both stops it.
            if (end != nearest.end() && (same == nearest.end() || end->second < same->second)) {
                ends[i] = end->second;
            }
        }
        // The tag is entered only after its own lookup; otherwise each begin would find itself as
        // the nearest same begin and never get an end. Overwriting the older entry keeps the
        // nearest index.
        nearest[std::move(own)] = i;
    }
    return ends;
}

void FmtInfoList::RemoveMarked(const std::vector<bool>& drop) {
    size_t kept = 0;
    for (size_t i = 0; i < tags_.size(); ++i) {
        if (i < drop.size() && drop[i]) {
            continue;
        }
        // Until a tag has been dropped both indexes are equal, and moving a tag onto itself could
        // leave its font text unspecified.
        if (kept != i) {
            tags_[kept] = std::move(tags_[i]);
        }
        ++kept;
    }
    tags_.resize(kept);
}

int FmtInfoList::FindMatchingBegin(int index) const {
    if (index < 0 || index >= GetCount()) {
        return -1;
    }
    const FmtInfo& end = tags_[index];
    // Zero and negative kinds count as no begin in fmt_is_begin, so they have to be ruled out
    // separately here.
    if (end.kind <= 0 || fmt_is_begin(end.kind)) {
        return -1;
    }
    int begin_kind = fmt_partner(end.kind);
    for (int i = index - 1; i >= 0; --i) {
        const FmtInfo& t = tags_[i];
        if (t.IsSameFormat(end.kind, end.color, end.font, end.value)) {
            return -1;
        }
        // For a font end the begin must hold exactly the text the end carries, although
        // FindMatchingEnd accepts any font end. Code that rewrites a begin's font must therefore
        // rewrite its end's too, or this direction no longer finds the begin.
        if (t.IsSameFormat(begin_kind, end.color, end.font, end.value)) {
            return i;
        }
    }
    return -1;
}

int FmtInfoList::GetStateAt(int position, FmtState& state, int start_index, bool inclusive) const {
    if (start_index <= 0) {
        start_index = 0;
        state.Reset();
    }
    int count = GetCount();
    // Nothing is left to apply, so the state stays as it is. An empty list scanned from 0 returns
    // -1 with the state reset.
    if (start_index >= count) {
        return start_index - 1;
    }
    int i = start_index;
    for (; i < count; ++i) {
        const FmtInfo& t = tags_[i];
        // With a bold end at 5 and position 5, the exclusive scan stops before it and still
        // reports bold, while the inclusive one applies it and reports not bold.
        if (inclusive ? t.offset > position : t.offset >= position) {
            break;
        }
        switch (t.kind) {
            case kFmtBoldBegin:
                state.bold = true;
                break;
            case kFmtBoldEnd:
                state.bold = false;
                break;
            case kFmtItalicBegin:
                state.italic = true;
                break;
            case kFmtItalicEnd:
                state.italic = false;
                break;
            case kFmtUnderlineBegin:
                state.underline = true;
                break;
            case kFmtUnderlineEnd:
                state.underline = false;
                break;
            case kFmtStrikeBegin:
                state.strike = true;
                break;
            case kFmtStrikeEnd:
                state.strike = false;
                break;
            case kFmtListBegin:
                state.list = true;
                break;
            case kFmtListEnd:
                state.list = false;
                break;
            case kFmtLineBegin:
                state.line = true;
                break;
            case kFmtLineEnd:
                state.line = false;
                break;
            case kFmtColorBegin:
                state.fg = t.color;
                break;
            case kFmtColorEnd:
                // An end restores the default whatever colour it carries and whatever begins came
                // before it; there is no stack of open spans to fall back on.
                state.fg = kFmtBlack;
                break;
            case kFmtBkgColorBegin:
                state.bg = t.color;
                break;
            case kFmtBkgColorEnd:
                state.bg = kFmtWhite;
                break;
            case kFmtFontBegin:
                state.font = t.font;
                break;
            case kFmtFontEnd:
                state.font.clear();
                break;
            // Alignment, superscript, subscript, line spacing and indent have no field in
            // FmtState. CopyRange looks up open indent and line spacing spans separately.
            default:
                break;
        }
    }
    // For tags at 0, 3 and 7, position 5 and start 0 this returns 1, and the next scan goes on
    // from 2.
    return i - 1;
}

bool FmtInfoList::IsRangeFormatted(int start, int end, int kind, std::string* font_out) const {
    if (!fmt_is_begin(kind)) {
        return false;
    }
    int i = 0;
    while (i < GetCount()) {
        int begin = FindTagFrom(kind, i, -1);
        if (begin < 0) {
            return false;
        }
        // The first end of the kind closes the span whatever its parameter, and begins of the same
        // kind before it are passed over.
        int close = FindTagFrom(fmt_partner(kind), begin + 1, -1);
        if (close < 0) {
            return false;
        }
        // A span from 2 to 8 covers [3, 8] but not [3, 9]. Touching spans are not added together:
        // 0 to 5 and 5 to 10 do not cover [3, 7].
        if (tags_[close].offset >= start && tags_[begin].offset <= start &&
            tags_[close].offset >= end) {
            if (font_out) {
                *font_out = tags_[begin].font;
            }
            return true;
        }
        i = close + 1;
    }
    return false;
}

bool FmtInfoList::IsRangeBold(int start, int end) const {
    if (IsRangeFormatted(start, end, kFmtBoldBegin, nullptr)) {
        return true;
    }
    std::string font;
    // ApplyFontStyle moves bold from tags into the font text, so both places have to be asked.
    // Each must cover the range alone: bold tags over the first half and a bold font over the
    // second give false. The search is case-sensitive and finds the word anywhere in the text.
    return IsRangeFormatted(start, end, kFmtFontBegin, &font) &&
           font.find("Bold") != std::string::npos;
}

bool FmtInfoList::IsRangeItalic(int start, int end) const {
    if (IsRangeFormatted(start, end, kFmtItalicBegin, nullptr)) {
        return true;
    }
    std::string font;
    return IsRangeFormatted(start, end, kFmtFontBegin, &font) &&
           font.find("Italic") != std::string::npos;
}
