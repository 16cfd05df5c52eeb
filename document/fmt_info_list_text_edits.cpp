// FmtInfoList: keeping the tags in step with insertions, deletions and
// replacements of the text.

#include <algorithm>
#include <string>
#include <vector>

#include "document/fmt_info_list.h"
#include "document/position_math.h"
#include "document/utf8_offsets.h"

void FmtInfoList::OnTextInserted(int position, int length, const char* /*text*/,
                                 bool keep_list_ends) {
    for (FmtInfo& t : tags_) {
        if (t.offset < position)
            continue;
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

void FmtInfoList::OnTextDeleted(int position, int length) {
    if (tags_.empty() || length <= 0)
        return;
    const int end = sat_add(position, length);
    // Where a position lands once [position, end) is gone.
    auto moved = [&](int offset) {
        if (offset < position)
            return offset;
        return offset >= end ? sat_sub(offset, length) : position;
    };

    // The bulleted line whose bullet is the first deleted position, noted
    // before anything moves: `line` (L), whether no further line of its list
    // follows, and the line before it in the same list with that line's end.
    const int line = FindTagAtOffset(kFmtLineBegin, position, 0);
    const bool single = line >= 0 && length == 1;
    const bool last_line = line < 0 || FindTagFrom(kFmtLineBegin, line + 1, kFmtListEnd) < 0;
    bool has_prev = false;
    int prev_offset = 0;      // offset of the previous line's begin
    int prev_end_offset = 0;  // offset of the previous line's end
    if (line > 0) {
        int prev = FindPartner(kFmtLineEnd, line - 1, false, false, kFmtListBegin);
        if (prev >= 0) {
            int prev_end = FindTagFrom(kFmtLineEnd, prev + 1, kFmtLineBegin);
            if (prev_end >= 0) {
                has_prev = true;
                prev_offset = tags_[prev].offset;
                prev_end_offset = tags_[prev_end].offset;
            }
        }
    }

    // What happened to L when it lost its bullet but kept some text.
    enum class LineFate { kNone, kSplit, kBeforeOnly, kAfterOnly, kAlone };
    LineFate fate = LineFate::kNone;
    bool line_seen = false;
    int split_begin = 0;         // where the second list of L's split begins
    std::vector<FmtInfo> added;  // list tags that split a list; already in new positions

    for (int i = 0; i < GetCount();) {
        FmtInfo& t = tags_[i];
        if (t.offset < position) {
            ++i;
            continue;
        }
        if (t.offset >= end || !fmt_is_begin(t.kind)) {
            t.offset = moved(t.offset);
            ++i;
            continue;
        }
        // A begin tag inside the deleted range.
        const bool is_line = t.kind == kFmtLineBegin && t.offset == position && !line_seen;
        if (t.kind == kFmtLineBegin && t.offset == position)
            line_seen = true;
        int m =
            FindTagFrom(fmt_partner(t.kind), i + 1, t.kind == kFmtListBegin ? kFmtListBegin : -1);
        if (m < 0) {
            // No end at all: keep the tag inside the text that is left.
            t.offset = position;
            ++i;
            continue;
        }
        if (tags_[m].offset <= end) {
            // The whole span is gone.
            tags_.erase(tags_.begin() + m);
            tags_.erase(tags_.begin() + i);
            continue;
        }
        if (t.kind != kFmtLineBegin) {
            // Also a list begin: it stays the begin of its list, at the first
            // position after the cut.
            t.offset = position;
            ++i;
            continue;
        }

        // A bulleted line lost its bullet but not its end: it is no longer a
        // bulleted line, and its list is split around it.
        const int old_end_offset = tags_[m].offset;
        tags_.erase(tags_.begin() + m);
        tags_.erase(tags_.begin() + i);
        // i is now the tag after the removed line begin.
        int u = FindPartner(kFmtListEnd, i - 1, false, true, -1);
        bool before = false;
        for (int k = i - 1; k > u && k >= 0; --k) {
            if (tags_[k].kind == kFmtListEnd)
                break;
            if (tags_[k].kind == kFmtLineBegin) {
                before = true;
                break;
            }
        }
        int w = -1;
        bool after = false;
        int after_offset = 0;  // A, the next line's begin, before the deletion
        for (int k = i; k < GetCount(); ++k) {
            if (tags_[k].kind == kFmtListBegin)
                break;
            if (tags_[k].kind == kFmtLineBegin && !after) {
                after = true;
                after_offset = tags_[k].offset;
            }
            if (tags_[k].kind == kFmtListEnd) {
                w = k;
                break;
            }
        }
        LineFate this_fate;
        if (u < 0 || w < 0) {
            // A line outside any list: there is no list to repair.
            this_fate = LineFate::kNone;
        } else if (before && after) {
            // Split around the paragraph: the first list ends in front of it,
            // a second one begins with the next line. A part left with
            // nothing in it is no list at all.
            const int first_end = sat_sub(position, 1);
            const int second_begin = moved(after_offset);
            const bool keep_first = tags_[u].offset < first_end;
            const bool keep_second = second_begin < moved(tags_[w].offset);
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
                tags_.erase(tags_.begin() + w);
            }
            if (!keep_first) {
                tags_.erase(tags_.begin() + u);
                --i;
            }
            this_fate = keep_first && keep_second ? LineFate::kSplit : LineFate::kNone;
            if (is_line && this_fate == LineFate::kSplit)
                split_begin = second_begin;
        } else if (after) {
            // The list now begins with the next line. (Placed at its position
            // after the deletion: the position before the deletion would leave
            // that line outside its list whenever more than one position goes.)
            this_fate = LineFate::kAfterOnly;
            const int new_begin = moved(old_end_offset);
            if (new_begin < moved(tags_[w].offset)) {
                tags_[u].offset = new_begin;
            } else {
                // The next line began at the list's end: nothing is left in it.
                tags_.erase(tags_.begin() + w);
                tags_.erase(tags_.begin() + u);
                --i;
            }
        } else if (before) {
            this_fate = LineFate::kBeforeOnly;
        } else {
            // The list held only this line.
            this_fate = LineFate::kAlone;
            tags_.erase(tags_.begin() + w);
            tags_.erase(tags_.begin() + u);
            --i;
        }
        if (is_line)
            fate = this_fate;
    }

    // Every line end moves to the next line's begin or, for the last line, to
    // its list's end.
    for (int i = 0; i < GetCount(); ++i) {
        if (tags_[i].kind != kFmtLineEnd)
            continue;
        int next = FindTagFrom(kFmtLineBegin, i + 1, kFmtListBegin);
        if (next < 0)
            next = FindTagFrom(kFmtListEnd, i + 1, kFmtListBegin);
        if (next >= 0)
            tags_[i].offset = tags_[next].offset;
    }
    for (const FmtInfo& tag : added)
        tags_.push_back(tag);
    Sort();

    // A list that now ends where the next one begins one position later
    // becomes one list with it.
    int list_end = FindTagAtOffset(kFmtListEnd, position, 0);
    if (list_end >= 0) {
        int next_list = FindTagFrom(kFmtListBegin, list_end + 1, kFmtListEnd);
        if (next_list >= 0 && tags_[next_list].offset == sat_add(position, 1)) {
            // Its last line now runs on to the next list's first line (unless
            // a line already begins at position).
            int line_end = FindTagAtOffset(kFmtLineEnd, position, 0);
            if (line_end >= 0 && FindTagAtOffset(kFmtLineBegin, position, 0) < 0) {
                tags_[line_end].offset = sat_add(position, 1);
            }
            tags_.erase(tags_.begin() + next_list);
            tags_.erase(tags_.begin() + list_end);
        }
    }

    // The line that lost its bullet was cut out of its list: the line before
    // it now ends, with the first list, in front of it.
    if (fate == LineFate::kSplit && has_prev && prev_end_offset - 1 > prev_offset) {
        int prev = FindTagAtOffset(kFmtLineBegin, prev_offset, 0);
        int next_list = prev >= 0 ? FindTagAtOffset(kFmtListBegin, split_begin, prev + 1) : -1;
        if (next_list >= 0) {
            int gap_end = FindTagAtOffset(kFmtListEnd, sat_sub(split_begin, 1), prev + 1);
            if (gap_end >= 0 && gap_end < next_list) {
                // Nothing is left between the two lists: they stay one.
                tags_.erase(tags_.begin() + next_list);
                tags_.erase(tags_.begin() + gap_end);
                Sort();
                return;
            }
            // The line before ends with the first list, no longer at the
            // second list's first line.
            int stale = FindTagAtOffset(kFmtLineEnd, split_begin, prev + 1);
            if (stale >= 0)
                tags_.erase(tags_.begin() + stale);
            FmtInfo line_end;
            line_end.kind = kFmtLineEnd;
            line_end.offset = prev_end_offset - 1;
            InsertSorted(line_end, 0);
        }
    } else if (single && has_prev && last_line) {
        // The last line lost its bullet: the list ends with the line before.
        int prev = FindTagAtOffset(kFmtLineBegin, prev_offset, 0);
        if (prev >= 0) {
            int prev_end = FindTagFrom(kFmtLineEnd, prev + 1, kFmtLineBegin);
            int close = FindTagFrom(kFmtListEnd, prev + 1, kFmtListBegin);
            if (prev_end >= 0)
                tags_[prev_end].offset = prev_end_offset;
            if (close >= 0)
                tags_[close].offset = prev_end_offset;
        }
    }
    Sort();
}
