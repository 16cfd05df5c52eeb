// FmtInfoList: keeping the tags in step with insertions, deletions and
// replacements of the text.

#include <algorithm>
#include <cassert>
#include <string>
#include <vector>

#include "document/fmt_info_list.h"
#include "document/position_math.h"
#include "document/utf8_offsets.h"

void FmtInfoList::OnTextInserted(int position, int length, const char* /*text*/,
                                 bool keep_list_ends) {
    for (FmtInfo& t : tags_) {
        if (t.offset < position) {
            continue;
        }
        if (t.offset == position && keep_list_ends &&
            (t.kind == kFmtListEnd || t.kind == kFmtLineEnd)) {
            continue;
        }
        t.offset = sat_add(t.offset, length);
    }
    // Kept list and line ends may now stand behind end tags that moved on
    // from the same offset; bring the offsets back in order, keeping the
    // order of tags at one offset.
    if (keep_list_ends) {
        std::stable_sort(tags_.begin(), tags_.end(),
                         [](const FmtInfo& a, const FmtInfo& b) { return a.offset < b.offset; });
    }
}

void FmtInfoList::OnTextReplaced(int start, int end, const char* new_text) {
    int n = new_text ? utf8_length(new_text) : 0;
    int delta = sat_sub(n, sat_sub(end, start));
    if (delta < 0) {
        OnTextDeleted(sat_add(start, n), -delta);
    } else if (delta > 0) {
        OnTextInserted(end, delta, nullptr, false);
    }
}

namespace {

// The positions [position, end) that a deletion removes; length > 0.
struct Cut {
    int position;
    int length;
    int end;

    // Where an offset lands once the cut is gone.
    int Moved(int offset) const {
        if (offset < position) {
            return offset;
        }
        return offset >= end ? sat_sub(offset, length) : position;
    }
};

// The bulleted line whose bullet is the first deleted position, noted before
// anything moves.
struct CutLine {
    bool single = false;      // the cut is that bullet alone
    bool last_line = false;   // no further line of its list follows (or no such line)
    bool has_prev = false;    // a line of the same list stands before it
    int prev_offset = 0;      // offset of the previous line's begin
    int prev_end_offset = 0;  // offset of the previous line's end
};

// What happened to a bulleted line that lost its bullet but kept some text.
enum class LineFate { kNone, kSplit, kBeforeOnly, kAfterOnly, kAlone };

// What taking bulleted lines out of their lists left to do after the pass
// over the tags.
struct Unbulleted {
    LineFate fate = LineFate::kNone;  // of the cut line (CutLine)
    int split_begin = 0;              // where the second list of its split begins
    std::vector<FmtInfo> added;       // list tags that split a list; already in new positions
};

// The list around the place of a bulleted line that was just removed.
struct ListAround {
    int begin = -1;        // the list's begin tag; -1 outside a list
    int end = -1;          // the list's end tag; -1 outside a list
    bool before = false;   // a line of the list stands before the place
    bool after = false;    // a line of the list stands after it
    int after_offset = 0;  // that next line's begin, before the deletion
};

CutLine note_cut_line(const FmtInfoList& list, const Cut& cut) {
    CutLine cut_line;
    const int line = list.FindTagAtOffset(kFmtLineBegin, cut.position, 0);
    cut_line.single = line >= 0 && cut.length == 1;
    cut_line.last_line = line < 0 || list.FindTagFrom(kFmtLineBegin, line + 1, kFmtListEnd) < 0;
    if (line <= 0) {
        return cut_line;
    }
    const int prev = list.FindPartner(kFmtLineEnd, line - 1, false, false, kFmtListBegin);
    if (prev < 0) {
        return cut_line;
    }
    const int prev_end = list.FindTagFrom(kFmtLineEnd, prev + 1, kFmtLineBegin);
    if (prev_end >= 0) {
        cut_line.has_prev = true;
        cut_line.prev_offset = list[prev].offset;
        cut_line.prev_end_offset = list[prev_end].offset;
    }
    return cut_line;
}

// `next` is the index of the tag that followed the removed line's begin.
ListAround find_list_around(const FmtInfoList& list, int next) {
    ListAround around;
    around.begin = list.FindPartner(kFmtListEnd, next - 1, false, true, -1);
    for (int k = next - 1; k > around.begin && k >= 0; --k) {
        if (list[k].kind == kFmtListEnd) {
            break;
        }
        if (list[k].kind == kFmtLineBegin) {
            around.before = true;
            break;
        }
    }
    for (int k = next; k < list.GetCount(); ++k) {
        if (list[k].kind == kFmtListBegin) {
            break;
        }
        if (list[k].kind == kFmtLineBegin && !around.after) {
            around.after = true;
            around.after_offset = list[k].offset;
        }
        if (list[k].kind == kFmtListEnd) {
            around.end = k;
            break;
        }
    }
    return around;
}

// Removes the list's begin and end tags; `next` (after the begin) follows.
void drop_list(FmtInfoList& list, const ListAround& around, int& next) {
    assert(around.begin < next && next <= around.end);
    list.Remove(around.end);
    list.Remove(around.begin);
    --next;
}

// The removed line stood between two lines of its list: the first list ends
// in front of it, a second one begins with the next line. A part left with
// nothing in it is no list at all. `second_begin` gets the second list's
// begin offset.
LineFate split_list(FmtInfoList& list, const Cut& cut, const ListAround& around, int& next,
                    std::vector<FmtInfo>& added, int& second_begin) {
    const int first_end = sat_sub(cut.position, 1);
    second_begin = cut.Moved(around.after_offset);
    const bool keep_first = list[around.begin].offset < first_end;
    const bool keep_second = second_begin < cut.Moved(list[around.end].offset);
    if (keep_first) {
        FmtInfo list_end;
        list_end.kind = kFmtListEnd;
        list_end.offset = first_end;
        added.push_back(list_end);
    }
    if (keep_second) {
        FmtInfo list_begin;
        list_begin.kind = kFmtListBegin;
        list_begin.offset = second_begin;
        added.push_back(list_begin);
    } else {
        list.Remove(around.end);
    }
    if (!keep_first) {
        list.Remove(around.begin);
        --next;
    }
    return keep_first && keep_second ? LineFate::kSplit : LineFate::kNone;
}

// A bulleted line lost its bullet (the begin tag at `next`) but not its end
// (at `line_end`): it is no longer a bulleted line, and its list is repaired
// around it. `next` comes back as the index of the tag that followed the
// line's begin; `split_begin` is set for a split.
LineFate take_line_out(FmtInfoList& list, const Cut& cut, int& next, int line_end,
                       std::vector<FmtInfo>& added, int& split_begin) {
    assert(next < line_end);
    const int old_end_offset = list[line_end].offset;
    list.Remove(line_end);
    list.Remove(next);
    const ListAround around = find_list_around(list, next);
    if (around.begin < 0 || around.end < 0) {
        // A line outside any list: there is no list to repair.
        return LineFate::kNone;
    }
    if (around.before && around.after) {
        return split_list(list, cut, around, next, added, split_begin);
    }
    if (around.after) {
        // The list now begins with the next line. (Placed at its position
        // after the deletion: the position before the deletion would leave
        // that line outside its list whenever more than one position goes.)
        const int new_begin = cut.Moved(old_end_offset);
        if (new_begin < cut.Moved(list[around.end].offset)) {
            list[around.begin].offset = new_begin;
        } else {
            // The next line began at the list's end: nothing is left in it.
            drop_list(list, around, next);
        }
        return LineFate::kAfterOnly;
    }
    if (around.before) {
        return LineFate::kBeforeOnly;
    }
    // The list held only this line.
    drop_list(list, around, next);
    return LineFate::kAlone;
}

// Moves the tags behind the cut to their new offsets and drops or shrinks
// the spans whose begin the cut removes; a bulleted line that loses its
// bullet is taken out of its list.
Unbulleted shrink_spans(FmtInfoList& list, const Cut& cut) {
    Unbulleted result;
    bool line_seen = false;
    for (int i = 0; i < list.GetCount();) {
        FmtInfo& t = list[i];
        if (t.offset < cut.position) {
            ++i;
            continue;
        }
        if (t.offset >= cut.end || !fmt_is_begin(t.kind)) {
            t.offset = cut.Moved(t.offset);
            ++i;
            continue;
        }
        // A begin tag inside the deleted range.
        const bool at_line = t.kind == kFmtLineBegin && t.offset == cut.position;
        const bool is_cut_line = at_line && !line_seen;
        line_seen = line_seen || at_line;
        const int m = list.FindTagFrom(fmt_partner(t.kind), i + 1,
                                       t.kind == kFmtListBegin ? kFmtListBegin : -1);
        if (m < 0) {
            // No end at all: keep the tag inside the text that is left.
            t.offset = cut.position;
            ++i;
            continue;
        }
        if (list[m].offset <= cut.end) {
            // The whole span is gone.
            list.Remove(m);
            list.Remove(i);
            continue;
        }
        if (t.kind != kFmtLineBegin) {
            // Also a list begin: it stays the begin of its list, at the first
            // position after the cut.
            t.offset = cut.position;
            ++i;
            continue;
        }
        int split_begin = 0;
        const LineFate fate = take_line_out(list, cut, i, m, result.added, split_begin);
        if (is_cut_line) {
            result.fate = fate;
            if (fate == LineFate::kSplit) {
                result.split_begin = split_begin;
            }
        }
    }
    return result;
}

// Every line end moves to the next line's begin or, for the last line, to
// its list's end.
void move_line_ends(FmtInfoList& list) {
    for (int i = 0; i < list.GetCount(); ++i) {
        if (list[i].kind != kFmtLineEnd) {
            continue;
        }
        int next = list.FindTagFrom(kFmtLineBegin, i + 1, kFmtListBegin);
        if (next < 0) {
            next = list.FindTagFrom(kFmtListEnd, i + 1, kFmtListBegin);
        }
        if (next >= 0) {
            list[i].offset = list[next].offset;
        }
    }
}

// A list that now ends at `position` where the next one begins one position
// later becomes one list with it.
void join_touching_lists(FmtInfoList& list, int position) {
    const int list_end = list.FindTagAtOffset(kFmtListEnd, position, 0);
    if (list_end < 0) {
        return;
    }
    const int next_list = list.FindTagFrom(kFmtListBegin, list_end + 1, kFmtListEnd);
    if (next_list < 0 || list[next_list].offset != sat_add(position, 1)) {
        return;
    }
    // Its last line now runs on to the next list's first line (unless a line
    // already begins at position).
    const int line_end = list.FindTagAtOffset(kFmtLineEnd, position, 0);
    if (line_end >= 0 && list.FindTagAtOffset(kFmtLineBegin, position, 0) < 0) {
        list[line_end].offset = sat_add(position, 1);
    }
    assert(list_end < next_list);
    list.Remove(next_list);
    list.Remove(list_end);
}

// The line that lost its bullet was cut out of its list: the line before it
// now ends, with the first list, in front of it.
void end_line_before_split(FmtInfoList& list, const CutLine& cut_line, int split_begin) {
    const int prev = list.FindTagAtOffset(kFmtLineBegin, cut_line.prev_offset, 0);
    const int next_list =
        prev >= 0 ? list.FindTagAtOffset(kFmtListBegin, split_begin, prev + 1) : -1;
    if (next_list < 0) {
        return;
    }
    const int gap_end = list.FindTagAtOffset(kFmtListEnd, sat_sub(split_begin, 1), prev + 1);
    if (gap_end >= 0 && gap_end < next_list) {
        // Nothing is left between the two lists: they stay one.
        list.Remove(next_list);
        list.Remove(gap_end);
        return;
    }
    // The line before ends with the first list, no longer at the second
    // list's first line.
    const int stale = list.FindTagAtOffset(kFmtLineEnd, split_begin, prev + 1);
    if (stale >= 0) {
        list.Remove(stale);
    }
    FmtInfo line_end;
    line_end.kind = kFmtLineEnd;
    line_end.offset = cut_line.prev_end_offset - 1;
    list.InsertSorted(line_end, 0);
}

// The last line lost its bullet: the list ends with the line before.
void end_list_at_line_before(FmtInfoList& list, const CutLine& cut_line) {
    const int prev = list.FindTagAtOffset(kFmtLineBegin, cut_line.prev_offset, 0);
    if (prev < 0) {
        return;
    }
    const int prev_end = list.FindTagFrom(kFmtLineEnd, prev + 1, kFmtLineBegin);
    const int close = list.FindTagFrom(kFmtListEnd, prev + 1, kFmtListBegin);
    if (prev_end >= 0) {
        list[prev_end].offset = cut_line.prev_end_offset;
    }
    if (close >= 0) {
        list[close].offset = cut_line.prev_end_offset;
    }
}

}  // namespace

void FmtInfoList::OnTextDeleted(int position, int length) {
    if (tags_.empty() || length <= 0) {
        return;
    }
    const Cut cut{position, length, sat_add(position, length)};
    const CutLine cut_line = note_cut_line(*this, cut);
    const Unbulleted unbulleted = shrink_spans(*this, cut);
    move_line_ends(*this);
    for (const FmtInfo& tag : unbulleted.added) {
        tags_.push_back(tag);
    }
    Sort();
    join_touching_lists(*this, position);
    if (unbulleted.fate == LineFate::kSplit && cut_line.has_prev &&
        cut_line.prev_end_offset - 1 > cut_line.prev_offset) {
        end_line_before_split(*this, cut_line, unbulleted.split_begin);
    } else if (cut_line.single && cut_line.has_prev && cut_line.last_line) {
        end_list_at_line_before(*this, cut_line);
    }
    Sort();
}
