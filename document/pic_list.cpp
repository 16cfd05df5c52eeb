/*
 * Keeps pictures in a vector and pairs each entry that has a pixbuf with one count in
 * PixMemoryManager. Push, Add and AppendRange put pictures at the back and leave the order to a
 * later Sort, while LowerBound, FindByOffset and OnTextDeleted rely on ascending offsets. The two
 * OnText methods follow edits of the text and report the pictures before the edit, which a caller
 * needs to turn a position into a character index.
 */
#include "document/pic_list.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <utility>

#include "document/pix_memory_manager.h"
#include "document/position_math.h"
#include "foundation/debug_log.h"

PicList::PicList(const PicList& other) : pics_(other.pics_) {
    for (const PixInfo& pic : pics_) {
        PixMemoryManager::AddRef(pic.pixbuf);
    }
}

PicList& PicList::operator=(const PicList& other) {
    if (this != &other) {
        // The copy takes the new counts before the old ones go, so a pixbuf that both lists share
        // does not drop to zero in between. After the swap, copy's destructor releases the old
        // pictures.
        PicList copy(other);
        std::swap(pics_, copy.pics_);
    }
    return *this;
}

PicList::PicList(PicList&& other) noexcept : pics_(std::move(other.pics_)) {
    other.pics_.clear();
}

PicList& PicList::operator=(PicList&& other) noexcept {
    if (this != &other) {
        Clear();
        pics_ = std::move(other.pics_);
        // The counts now belong to this list, so the source is emptied without RemoveRef.
        other.pics_.clear();
    }
    return *this;
}

void PicList::Push(const PixInfo& pic) {
    debug_log(6, "PicList: push picture (bytes=%d)\n", static_cast<int>(pic.bytes.size()));
    pics_.push_back(pic);
    // pic is read again after the vector may have moved its storage, so it must not be an element
    // of this list.
    PixMemoryManager::AddRef(pic.pixbuf);
}

void PicList::Add(const PixInfo& pic, int n) {
    pics_.push_back(pic);
    PixMemoryManager::AddRef(pic.pixbuf);
    if (n != 0) {
        pics_.back().offset = sat_add(pic.offset, n);
    }
}

void PicList::InsertAt(const PixInfo& pic, bool shift_following) {
    if (shift_following) {
        // The shift comes before the push, or the new picture would move too. Offsets 2, 5 with a
        // picture inserted at 5 become 2, 6, 5 and sort to 2, 5, 6.
        for (PixInfo& p : pics_) {
            if (p.offset >= pic.offset) {
                p.offset = sat_add(p.offset, 1);
            }
        }
    }
    pics_.push_back(pic);
    PixMemoryManager::AddRef(pic.pixbuf);
    Sort();
}

void PicList::AppendRange(std::vector<PixInfo>::const_iterator first,
                          std::vector<PixInfo>::const_iterator last) {
    for (auto it = first; it != last; ++it) {
        pics_.push_back(*it);
        PixMemoryManager::AddRef(it->pixbuf);
    }
}

void PicList::Remove(int index, bool shift_following) {
    if (index < 0 || index >= GetCount()) {
        return;
    }
    const int offset = pics_[index].offset;
    if (shift_following) {
        for (PixInfo& p : pics_) {
            if (p.offset > offset) {
                p.offset = sat_sub(p.offset, 1);
            }
        }
    }
    if (pics_[index].pixbuf) {
        PixMemoryManager::RemoveRef(pics_[index].pixbuf);
    }
    pics_.erase(pics_.begin() + index);
}

void PicList::Truncate(int count) {
    if (count < 0 || count >= GetCount()) {
        return;
    }
    for (size_t i = static_cast<size_t>(count); i < pics_.size(); ++i) {
        if (pics_[i].pixbuf) {
            PixMemoryManager::RemoveRef(pics_[i].pixbuf);
        }
    }
    pics_.resize(static_cast<size_t>(count));
}

void PicList::Clear() {
    ReleasePixbufs();
    pics_.clear();
}

void PicList::ReleasePixbufs() {
    for (PixInfo& pic : pics_) {
        if (pic.pixbuf) {
            PixMemoryManager::RemoveRef(pic.pixbuf);
        }
        // The null pointer keeps a later Clear or Remove from dropping the same count twice.
        pic.pixbuf = nullptr;
    }
}

void PicList::Sort() {
    std::stable_sort(pics_.begin(), pics_.end(),
                     [](const PixInfo& a, const PixInfo& b) { return a.offset < b.offset; });
}

int PicList::LowerBound(int pos) const {
    int n = 0;
    while (n < GetCount() && pics_[n].offset < pos) {
        ++n;
    }
    return n;
}

int PicList::FindByOffset(int pos) const {
    for (int i = 0; i < GetCount(); ++i) {
        if (pics_[i].offset == pos) {
            return i;
        }
        if (pics_[i].offset > pos) {
            break;
        }
    }
    return -1;
}

int PicList::CountLeadingInRange(int a, int b) const {
    int n = 0;
    while (n < GetCount() && pics_[n].offset >= a && pics_[n].offset < b) {
        ++n;
    }
    return n;
}

void PicList::OnTextInserted(int pos, int n, int& before) {
    before = 0;
    for (PixInfo& pic : pics_) {
        if (pic.offset < pos) {
            ++before;
        } else {
            // A picture exactly at pos moves too: with pictures at 2 and 5, inserting 3 at 5 gives
            // before = 1 and offsets 2 and 8.
            pic.offset = sat_add(pic.offset, n);
        }
    }
}

void PicList::OnTextDeleted(int start, int count, int& first, int& removed) {
    first = 0;
    removed = 0;
    if (pics_.empty()) {
        return;
    }
    first = LowerBound(start);
    const int64_t end = static_cast<int64_t>(start) + count;
    for (int i = first; i < GetCount();) {
        const int offset = pics_[i].offset;
        if (offset < start) {
            ++i;
        } else if (offset < end) {
            // Remove does not shift, because the last branch moves later pictures by the whole
            // count, and i stays, because the next picture slides into its place. With pictures at
            // 3, 5 and 9, deleting 3 positions from 4 leaves 3 and 6, with first = 1 and removed =
            // 1.
            Remove(i, false);
            ++removed;
        } else {
            pics_[i].offset = sat_sub(offset, count);
            ++i;
        }
    }
}

int PicList::GetTotalBytes() const {
    int64_t total = 0;
    for (const PixInfo& pic : pics_) {
        if (pic.pixbuf) {
            total += static_cast<int64_t>(gdk_pixbuf_get_height(pic.pixbuf)) *
                     gdk_pixbuf_get_rowstride(pic.pixbuf);
        }
        total += static_cast<int64_t>(pic.bytes.size());
    }
    // Two decoded pictures of 16384 x 16384 at 4 bytes a pixel already make 2,147,483,648 bytes,
    // one more than INT_MAX.
    return static_cast<int>(std::min<int64_t>(total, INT_MAX));
}

bool PicList::Differs(const PicList& other) const {
    if (GetCount() != other.GetCount()) {
        return true;
    }
    for (int i = 0; i < GetCount(); ++i) {
        if (!(pics_[i] == other.pics_[i])) {
            return true;
        }
    }
    return false;
}
