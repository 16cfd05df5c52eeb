/*
 * Keeps a text's links in step with edits to that text. A link covers the characters from its
 * offset up to, but not including, offset plus length, and carries its own copy of them. The edit
 * methods compare that span with the edited range, then shift, trim, split or remove the link.
 * Whenever a link's text is changed, UpdateLength has to follow, because the next comparison
 * relies on the length. The list is in offset order only after Sort; the edits themselves do not
 * restore it.
 */
#include "document/link_info.h"

#include <algorithm>
#include <cstdint>

#include "document/position_math.h"
#include "document/utf8_offsets.h"
#include "foundation/paths.h"

namespace {

// Links are edited in 64 bits: offsets and lengths read from documents may be
// anywhere in the int range.
int64_t link_end(const LinkInfo& link) {
    return static_cast<int64_t>(link.offset) + link.length;
}

// Half-open: `from` counts and `to` does not, so an empty span contains nothing. The callers treat
// empty links and ranges separately where that matters.
bool within(int64_t value, int64_t from, int64_t to) {
    return value >= from && value < to;
}

// Keeps characters [from, from + count) of the link's text (count < 0: to the
// end).
void keep_chars(LinkInfo& link, int64_t from, int64_t count) {
    int first = static_cast<int>(std::clamp<int64_t>(from, 0, INT32_MAX));
    // A negative count has to stay -1 for "to the end"; the clamp alone would turn it into 0 and
    // empty the text.
    int n = count < 0 ? -1 : static_cast<int>(std::clamp<int64_t>(count, 0, INT32_MAX));
    link.text = utf8_substr(link.text, first, n);
}

// Erases characters [from, from + count) of the link's text.
void erase_chars(LinkInfo& link, int64_t from, int64_t count) {
    int first = static_cast<int>(std::clamp<int64_t>(from, 0, INT32_MAX));
    int n = static_cast<int>(std::clamp<int64_t>(count, 0, INT32_MAX));
    size_t a = utf8_byte_offset(link.text, first);
    // The second offset is measured in the rest of the text after `a`, so `a` is added to make it
    // a position in the whole text.
    size_t b = a + utf8_byte_offset(std::string_view(link.text).substr(a), n);
    link.text.erase(a, b - a);
}

// Inserts `text` in front of character `at` of the link's text.
void insert_chars(LinkInfo& link, int64_t at, const std::string& text) {
    int index = static_cast<int>(std::clamp<int64_t>(at, 0, INT32_MAX));
    link.text.insert(utf8_byte_offset(link.text, index), text);
}

}  // namespace

bool LinkInfo::operator==(const LinkInfo& other) const {
    return offset == other.offset && IsSameLink(other);
}

// The offset is left out, so the list comparison built on this ignores where links stand but not
// their order.
bool LinkInfo::IsSameLink(const LinkInfo& other) const {
    return length == other.length && note_id == other.note_id && url == other.url &&
           text == other.text && remote == other.remote;
}

void LinkInfo::UpdateLength(bool update_flag) {
    length = utf8_length(text);
    if (update_flag) {
        remote = !is_link_url(url);
    }
}

void LinkInfoList::Remove(int index) {
    if (index < 0 || index >= GetCount()) {
        return;
    }
    links_.erase(links_.begin() + index);
}

void LinkInfoList::Sort() {
    // Stable, so links with equal offsets keep their order and FindAtOffset goes on finding the
    // same one first.
    std::stable_sort(links_.begin(), links_.end(),
                     [](const LinkInfo& a, const LinkInfo& b) { return a.offset < b.offset; });
}

void LinkInfoList::Add(const LinkInfo& link, int shift) {
    links_.push_back(link);
    if (shift != 0) {
        links_.back().offset = sat_add(link.offset, shift);
    }
}

bool LinkInfoList::operator==(const LinkInfoList& other) const {
    if (GetCount() != other.GetCount()) {
        return false;
    }
    for (int i = 0; i < GetCount(); ++i) {
        if (!links_[i].IsSameLink(other.links_[i])) {
            return false;
        }
    }
    return true;
}

int LinkInfoList::FindAtOffset(int position) const {
    for (int i = 0; i < GetCount(); ++i) {
        const LinkInfo& link = links_[i];
        // An empty link matches only its own offset, which the half-open test would never accept.
        // A link at 5 with length 3 matches 5, 6 and 7.
        if (link.length == 0 ? position == link.offset
                             : within(position, link.offset, link_end(link))) {
            return i;
        }
    }
    return -1;
}

int LinkInfoList::FindFromOffset(int position) const {
    // Takes the first hit in list order, which is the nearest link only when the list is sorted.
    for (int i = 0; i < GetCount(); ++i) {
        if (links_[i].offset >= position) {
            return i;
        }
    }
    return -1;
}

namespace {

// Touching counts as meeting: a link over 5 to 8 meets the range 2 to 5, because the range's end
// equals the link's offset. RemoveRange then keeps such a link's whole text.
bool meets(const LinkInfo& link, int64_t start, int64_t end) {
    int64_t o = link.offset;
    int64_t e = link_end(link);
    return within(start, o, e) || within(end, o, e) || within(o, start, end) ||
           within(e, start, end);
}

}  // namespace

bool LinkInfoList::IsRangeLinked(int start, int count) const {
    int64_t end = static_cast<int64_t>(start) + count;
    return std::any_of(links_.begin(), links_.end(),
                       [&](const LinkInfo& link) { return meets(link, start, end); });
}

void LinkInfoList::RemoveRange(int start, int count) {
    const int64_t end = static_cast<int64_t>(start) + count;
    int visit = GetCount();  // links appended by a split are not visited
    for (int i = 0; i < visit;) {
        LinkInfo& link = links_[i];
        if (!meets(link, start, end)) {
            ++i;
            continue;
        }
        const int64_t o = link.offset;
        const int64_t e = link_end(link);
        // The range lies strictly inside, so the link is split. With a link over 10 to 20 and a
        // range over 13 to 15, the head keeps 3 characters at 10 and the link itself keeps the
        // last 5 at 15.
        if (o < start && end < e) {
            LinkInfo head = link;
            keep_chars(head, 0, start - o);
            head.UpdateLength(true);
            keep_chars(link, end - o, -1);
            link.offset = static_cast<int>(end);
            link.UpdateLength(true);
            // The head goes to the end of the list although its offset is the smaller one, so a
            // split breaks offset order until the next Sort.
            links_.push_back(head);  // invalidates `link`
        } else if (o < start) {
            keep_chars(link, 0, start - o);
            link.UpdateLength(true);
        } else if (end < e) {
            keep_chars(link, end - o, -1);
            link.offset = static_cast<int>(end);
            link.UpdateLength(true);
        } else {
            links_.erase(links_.begin() + i);
            // The rest moved down one place, so the bound shrinks with it and `i` stays, already
            // pointing at the next link.
            --visit;
            continue;
        }
        ++i;
    }
}

void LinkInfoList::OnTextInserted(int position, int length, const char* text) {
    for (LinkInfo& link : links_) {
        const int64_t o = link.offset;
        // Text inserted exactly at a link's start pushes the link along, and text at its end
        // leaves it alone; only a position strictly inside makes it grow. For a link over 10 to
        // 14, those are 10, 14, and 11 to 13.
        if (o >= position) {
            link.offset = sat_add(link.offset, length);
        } else if (position < link_end(link)) {
            // The link grows by the characters of `text`, while links behind move by `length`, so
            // the two must agree.
            insert_chars(link, position - o, text ? text : "");
            link.UpdateLength(true);
        }
    }
}

void LinkInfoList::OnTextDeleted(int position, int length) {
    if (links_.empty() || length <= 0) {
        return;
    }
    const int64_t end = static_cast<int64_t>(position) + length;
    for (size_t i = 0; i < links_.size();) {
        LinkInfo& link = links_[i];
        const int64_t o = link.offset;
        const int64_t e = link_end(link);
        if (o >= end) {
            link.offset = sat_sub(link.offset, length);
        } else if (o >= position) {
            // The deletion takes the link's front. Deleting 8 to 13 from a link over 10 to 20
            // removes 3 characters and leaves 7 at offset 8.
            if (end < e) {
                erase_chars(link, 0, end - o);
                link.offset = position;
                link.UpdateLength(true);
            } else {
                links_.erase(links_.begin() + i);
                continue;
            }
        } else if (position < e) {
            if (end < e) {
                erase_chars(link, position - o, length);
            } else {
                // The deletion reaches the link's end or beyond, so only the characters before
                // `position` stay and the offset is unchanged.
                keep_chars(link, 0, position - o);
            }
            link.UpdateLength(true);
        }
        ++i;
    }
}

void LinkInfoList::OnTextReplaced(int start, int end, const char* new_text, int new_positions) {
    const std::string replacement = new_text ? new_text : "";
    // A count given by the caller takes precedence over the replacement's own length, but only for
    // shifting; an enclosing link is measured from its new text.
    const int64_t n = new_positions >= 0 ? new_positions : utf8_length(replacement);
    for (size_t i = 0; i < links_.size();) {
        LinkInfo& link = links_[i];
        const int64_t o = link.offset;
        const int64_t e = link_end(link);
        // An empty link at the range's end belongs behind it, as a link
        // after the range does; left in place it would point past the text.
        if (end < o || (link.length == 0 && o == end && o > start)) {
            // Moves by the difference in size: replacing 4 to 6 with 5 characters takes a link
            // from 10 to 13.
            link.offset = static_cast<int>(std::clamp<int64_t>(
                o + n - (static_cast<int64_t>(end) - start), INT32_MIN, INT32_MAX));
        } else if (!within(start, o, e) && !within(e, start, end) && !within(o, start, end) &&
                   e <= end) {
            // Ends before the replaced range (or at an empty range's start).
        } else if (start < o || e < end) {
            // A link that does not enclose the whole range is dropped rather than trimmed, unlike
            // in OnTextDeleted: one over 10 to 20 goes when 15 to 25 is replaced.
            links_.erase(links_.begin() + i);
            continue;
        } else {
            // Erasing first keeps the insertion index valid. Replacing 12 to 15 with 5 characters
            // in a link over 10 to 20 works at index 2 and gives length 12.
            erase_chars(link, start - o, static_cast<int64_t>(end) - start);
            insert_chars(link, start - o, replacement);
            link.UpdateLength(true);
        }
        ++i;
    }
}
