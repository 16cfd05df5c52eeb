#pragma once

// The pictures of one rich text, in ascending offset order.
//
// Ownership: every picture in the list that has a pixbuf holds one reference
// to it in PixMemoryManager. The reference is taken whenever a picture enters
// the list (push, add, insert, append, copy) and dropped whenever it leaves
// (remove, clear, destruction) or is released (ReleasePixbufs). A caller that
// gives a picture of the list a new pixbuf counts it itself
// (PixMemoryManager::AddRef), after releasing the old one.

#include <cstddef>
#include <vector>

#include "document/pix_info.h"

class PicList {
  public:
    PicList() = default;
    // A copy holds one more reference on every shared pixbuf.
    PicList(const PicList& other);
    PicList& operator=(const PicList& other);
    // A move hands the references over; the source is left empty.
    PicList(PicList&& other) noexcept;
    PicList& operator=(PicList&& other) noexcept;
    ~PicList() { Clear(); }

    int GetCount() const { return static_cast<int>(pics_.size()); }
    // Pictures the list has room for without growing.
    size_t GetCapacity() const { return pics_.capacity(); }
    bool IsEmpty() const { return pics_.empty(); }
    const PixInfo& operator[](int index) const { return pics_[index]; }
    PixInfo& operator[](int index) { return pics_[index]; }
    std::vector<PixInfo>::const_iterator begin() const { return pics_.begin(); }
    std::vector<PixInfo>::const_iterator end() const { return pics_.end(); }

    // Appends a copy (no sorting).
    void Push(const PixInfo& pic);
    // Appends a copy whose offset grows by n.
    void Add(const PixInfo& pic, int n);
    // Adds a copy in offset order; with shift_following the pictures at or
    // after its offset move one position on first.
    void InsertAt(const PixInfo& pic, bool shift_following);
    void AppendRange(std::vector<PixInfo>::const_iterator first,
                     std::vector<PixInfo>::const_iterator last);
    // With shift_following the pictures after the removed one move one
    // position back. An index outside the list does nothing.
    void Remove(int index, bool shift_following);
    // Removes the pictures from index `count` on (no shifting).
    void Truncate(int count);
    void Clear();
    // Drops every picture's pixbuf reference and forgets the pixbufs; the
    // encoded bytes stay, so the pictures can be decoded again.
    void ReleasePixbufs();
    // By offset; pictures at equal offsets keep their order.
    void Sort();

    // How many pictures, from the front, lie below pos (for a sorted list:
    // the index of the first picture at or after pos).
    int LowerBound(int pos) const;
    // The first picture at exactly pos, stopping at the first one beyond it;
    // -1 when none.
    int FindByOffset(int pos) const;
    // How many pictures, from the front, lie in [a, b); stops at the first one
    // outside.
    int CountLeadingInRange(int a, int b) const;

    // `before` := the pictures below pos; every other picture moves by n.
    void OnTextInserted(int pos, int n, int& before);
    // Removes the pictures in [start, start + count) and moves later ones
    // back. `first` := the pictures before start, `removed` := how many went.
    void OnTextDeleted(int start, int count, int& first, int& removed);

    // Memory of the list: pixel bytes (height x row stride) of every decoded
    // picture plus the encoded bytes of every picture (capped at INT_MAX).
    int GetTotalBytes() const;
    // Different counts, or two pictures at one index that differ in offset,
    // title or type.
    bool Differs(const PicList& other) const;

  private:
    std::vector<PixInfo> pics_;
};
