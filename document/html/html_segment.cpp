/*
 * Builds the pieces of a note's HTML and edits their list by text position. A search walks forward
 * from a remembered piece and start; the Place it gives is handed to an edit, which writes that
 * start back into the hint unchecked. A Place is therefore good only until the next edit before or
 * at its piece. Total, hint and last counted piece are running values, so pieces changed directly
 * in the list would leave them stale.
 */
#include "document/html/html_segment.h"

#include <strings.h>

#include <algorithm>

#include "document/utf8_offsets.h"

HtmlSegment make_text_segment(std::string text) {
    HtmlSegment segment;
    // Measured before the move, which leaves `text` unspecified.
    segment.width = utf8_length(text);
    segment.text = std::move(text);
    segment.is_text = true;
    return segment;
}

HtmlSegment make_markup_segment(std::string markup) {
    HtmlSegment segment;
    segment.width = markup.size() >= 4 && strncasecmp(markup.data(), "<IMG", 4) == 0 ? 1 : 0;
    segment.text = std::move(markup);
    return segment;
}

SegmentWalker::SegmentWalker(HtmlSegmentList& list)
    : list_(list), hint_(list.begin()), last_counted_(list.end()) {
    // One full pass over pieces already in the list; afterwards the edits adjust these values by
    // differences.
    for (It it = list_.begin(); it != list_.end(); ++it) {
        total_ += it->width;
        if (it->IsCounted()) {
            last_counted_ = it;
        }
    }
}

// With counted widths 5 and 3, limit 5 gives the second piece (start 5, as 8 > 5), but with
// or_equal the first (start 0, as 5 >= 5). A search that finds nothing leaves the hint where it
// was.
SegmentWalker::Place SegmentWalker::Scan(int64_t limit, bool or_equal) {
    // Every piece before the hint ends at or before hint_start_, so none of
    // them can be the answer unless hint_start_ itself passes the test.
    if (hint_ == list_.end() || hint_start_ > limit || (or_equal && hint_start_ >= limit)) {
        hint_ = list_.begin();
        hint_start_ = 0;
    }
    int64_t start = hint_start_;
    for (It it = hint_; it != list_.end(); ++it) {
        if (it->IsCounted()) {
            const int64_t end = start + it->width;
            if (end > limit || (or_equal && end >= limit)) {
                hint_ = it;
                hint_start_ = start;
                return {it, start};
            }
        }
        // Added for uncounted pieces too, which changes nothing as their width is 0.
        start += it->width;
    }
    return {list_.end(), -1};
}

SegmentWalker::Place SegmentWalker::Containing(int64_t position) {
    // Answered from the total, so a position past the text costs no walk. A negative position is
    // not refused: it gives the first counted piece.
    if (position >= total_) {
        return {list_.end(), -1};
    }
    return Scan(position, false);
}

SegmentWalker::Place SegmentWalker::EndingAtOrAfter(int64_t end) {
    if (total_ == 0 || end > total_) {
        return {list_.end(), -1};
    }
    return Scan(end, true);
}

SegmentWalker::It SegmentWalker::AfterLastCounted() {
    if (last_counted_ == list_.end()) {
        return list_.begin();
    }
    return std::next(last_counted_);
}

// Walks backwards, so it stops after the uncounted pieces at the tail. Needed when the old last
// counted piece is erased or a counted piece lands at an unknown place.
void SegmentWalker::FindLastCounted() {
    last_counted_ = list_.end();
    for (It it = list_.end(); it != list_.begin();) {
        --it;
        if (it->IsCounted()) {
            last_counted_ = it;
            return;
        }
    }
}

SegmentWalker::It SegmentWalker::Append(HtmlSegment segment) {
    const bool counted = segment.IsCounted();
    total_ += segment.width;
    It it = list_.insert(list_.end(), std::move(segment));
    if (counted) {
        last_counted_ = it;
    }
    return it;
}

SegmentWalker::It SegmentWalker::InsertAfter(const Place& at, HtmlSegment segment) {
    const bool counted = segment.IsCounted();
    total_ += segment.width;
    It it = list_.insert(std::next(at.it), std::move(segment));
    // If `at` is not the last counted piece, that one lies further on and stays the last.
    if (counted && at.it == last_counted_) {
        last_counted_ = it;
    }
    hint_ = at.it;
    hint_start_ = at.start;
    return it;
}

void SegmentWalker::InsertBefore(const Place& at, std::initializer_list<HtmlSegment> segments) {
    It first = at.it;
    bool first_set = false;
    for (const HtmlSegment& segment : segments) {
        total_ += segment.width;
        // Inserting before the same piece each time keeps the segments in their given order. They
        // are copied, since an initializer_list gives only const elements.
        It it = list_.insert(at.it, segment);
        if (!first_set) {
            first = it;
            first_set = true;
        }
    }
    // `at` is a counted piece and stays after everything inserted here.
    hint_ = first;
    hint_start_ = at.start;
}

void SegmentWalker::InsertMarkupBefore(It pos, HtmlSegment markup) {
    if (markup.IsCounted()) {
        // Not a zero-width piece after all: starts after `pos` move.
        total_ += markup.width;
        list_.insert(pos, std::move(markup));
        hint_ = list_.begin();
        hint_start_ = 0;
        FindLastCounted();
        return;
    }
    // A width of 0 shifts no start, so the hint and total stay right wherever `pos` is.
    list_.insert(pos, std::move(markup));
}

SegmentWalker::It SegmentWalker::SplitAtByte(const Place& at, size_t byte_offset,
                                             std::initializer_list<HtmlSegment> segments,
                                             size_t skip_bytes) {
    HtmlSegment& piece = *at.it;
    const std::string_view bytes = piece.View();
    byte_offset = std::min(byte_offset, bytes.size());
    // Taken before any change: the erase below would invalidate both iterators.
    const bool was_last_counted = at.it == last_counted_;
    if (byte_offset == bytes.size() && !bytes.empty()) {
        // Nothing follows the split point: the piece stays whole.
        It next = std::next(at.it);
        for (const HtmlSegment& segment : segments) {
            total_ += segment.width;
            It it = list_.insert(next, segment);
            // Segments go in from left to right, so the last counted one wins.
            if (segment.IsCounted() && was_last_counted) {
                last_counted_ = it;
            }
        }
        hint_ = at.it;
        hint_start_ = at.start;
        return next;
    }

    It first = list_.end();
    It last_new_counted = list_.end();
    auto insert = [&](HtmlSegment segment) {
        const bool counted = segment.IsCounted();
        total_ += segment.width;
        It it = list_.insert(at.it, std::move(segment));
        if (first == list_.end()) {
            first = it;
        }
        if (counted) {
            last_new_counted = it;
        }
    };

    // The piece itself becomes the part after the split, so that a long text
    // split many times is never copied again from the split on.
    int before_width = 0;
    if (byte_offset > 0) {
        HtmlSegment before = make_text_segment(std::string(bytes.substr(0, byte_offset)));
        before.is_text = piece.is_text;
        before_width = before.width;
        insert(std::move(before));
    }
    for (const HtmlSegment& segment : segments) {
        insert(segment);
    }
    const size_t skip = std::min(skip_bytes, bytes.size() - byte_offset);
    const int skipped_width = utf8_length(bytes.substr(byte_offset, skip));
    // Splitting "héllo" at byte 3 with one byte skipped: "hé" takes 2, the skipped "l" 1, so 5 - 2
    // - 1 = 2 remain for "lo". `begin` moves by 3 + 1 = 4, and the total goes 5, 7, 2, 4.
    const int rest_width = piece.width - before_width - skipped_width;
    total_ -= piece.width;  // the parts before the split were added above

    It after;
    if (byte_offset + skip >= bytes.size()) {
        // Nothing is left of the piece, which also covers a piece that was empty from the start.
        // `piece` and `bytes` must not be used after this.
        after = list_.erase(at.it);
        if (was_last_counted) {
            if (last_new_counted != list_.end()) {
                last_counted_ = last_new_counted;
            } else {
                FindLastCounted();
            }
        }
    } else {
        piece.begin += byte_offset + skip;
        piece.width = rest_width;
        total_ += rest_width;
        after = at.it;
    }
    // The hint is always set anew, as it may have pointed at the erased piece. Whatever now stands
    // first at the split takes over at.start.
    if (first != list_.end()) {
        hint_ = first;
        hint_start_ = at.start;
    } else if (after != list_.end()) {
        hint_ = after;
        hint_start_ = at.start;
    } else {
        hint_ = list_.begin();
        hint_start_ = 0;
    }
    return after;
}

SegmentWalker::It SegmentWalker::SplitAtChar(const Place& at, int char_offset,
                                             std::initializer_list<HtmlSegment> segments,
                                             size_t skip_bytes) {
    // The offset counts within View(), so from `begin`, not from the start of `text`.
    return SplitAtByte(at, utf8_byte_offset(at.it->View(), char_offset), segments, skip_bytes);
}
