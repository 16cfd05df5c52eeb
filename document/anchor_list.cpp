/*
 * Keeps anchors on their places while the text around them is edited. The list is a plain vector
 * searched by linear walks, several of which stop early and so need ascending offsets. Insert
 * sorts by itself, but Add, Push and AppendRange only append, so a caller that adds out of order
 * must call Sort before searching.
 */
#include "document/anchor_list.h"

#include <algorithm>
#include <cstdint>

#include "document/position_math.h"

void AnchorList::Add(const AnchorInfo& anchor, int shift) {
    anchors_.push_back(anchor);
    if (shift != 0) {
        anchors_.back().offset = sat_add(anchor.offset, shift);
    }
}

void AnchorList::Insert(const AnchorInfo& anchor) {
    anchors_.push_back(anchor);
    Sort();
}

void AnchorList::AppendRange(std::vector<AnchorInfo>::const_iterator first,
                             std::vector<AnchorInfo>::const_iterator last) {
    anchors_.insert(anchors_.end(), first, last);
}

void AnchorList::Remove(int index) {
    if (index < 0 || index >= GetCount()) {
        return;
    }
    anchors_.erase(anchors_.begin() + index);
}

void AnchorList::Sort() {
    std::stable_sort(anchors_.begin(), anchors_.end(),
                     [](const AnchorInfo& a, const AnchorInfo& b) { return a.offset < b.offset; });
}

int AnchorList::FindByOffset(int offset) const {
    for (int i = 0; i < GetCount() && anchors_[i].offset <= offset; ++i) {
        if (anchors_[i].offset == offset) {
            return i;
        }
    }
    return -1;
}

int AnchorList::LowerBound(int offset) const {
    for (int i = 0; i < GetCount(); ++i) {
        if (anchors_[i].offset >= offset) {
            return i;
        }
    }
    return GetCount();
}

// The count starts at the first anchor, not at start: offsets 2, 5, 7 with [5, 8) give 0, because
// 2 is already outside.
int AnchorList::CountLeadingInRange(int start, int end) const {
    int n = 0;
    for (const AnchorInfo& anchor : anchors_) {
        if (anchor.offset < start || anchor.offset >= end) {
            break;
        }
        ++n;
    }
    return n;
}

// An anchor exactly at the insertion point moves with the text behind it: 3 characters at 5 take
// offset 5 to 8 and leave 4 alone.
void AnchorList::OnTextInserted(int position, int length) {
    for (AnchorInfo& anchor : anchors_) {
        if (anchor.offset >= position) {
            anchor.offset = sat_add(anchor.offset, length);
        }
    }
}

void AnchorList::OnTextDeleted(int position, int length) {
    if (length <= 0) {
        return;
    }
    // Computed in 64 bits, since position + length can exceed the int range.
    const int64_t end = static_cast<int64_t>(position) + length;
    for (int i = LowerBound(position); i < GetCount();) {
        AnchorInfo& anchor = anchors_[i];
        if (anchor.offset < position) {  // only in a list out of order
            ++i;
            continue;
        }
        if (anchor.offset < end) {
            // The next anchor slides into slot i, so i must not advance.
            anchors_.erase(anchors_.begin() + i);
            continue;
        }
        // Deleting 3 characters at 5 removes offsets 5 to 7 and takes 8 to 5.
        anchor.offset = sat_sub(anchor.offset, length);
        ++i;
    }
}
