#pragma once

// Named anchors of a note: places in the text that links can name.

#include <cstddef>
#include <string>
#include <vector>

struct AnchorInfo {
    std::string name;
    int offset = 0;  // a rich text position; the end of the text is valid

    bool operator==(const AnchorInfo& other) const {
        return offset == other.offset && name == other.name;
    }
};

// The anchors of one rich text, ordered by offset.
class AnchorList {
  public:
    int GetCount() const { return static_cast<int>(anchors_.size()); }
    // Anchors the list has room for without growing.
    size_t GetCapacity() const { return anchors_.capacity(); }
    void Clear() { anchors_.clear(); }
    // Appends a copy whose offset grows by `shift`.
    void Add(const AnchorInfo& anchor, int shift);
    void Push(const AnchorInfo& anchor) { anchors_.push_back(anchor); }
    // Appends a copy and sorts.
    void Insert(const AnchorInfo& anchor);
    void AppendRange(std::vector<AnchorInfo>::const_iterator first,
                     std::vector<AnchorInfo>::const_iterator last);
    // An index outside the list does nothing.
    void Remove(int index);
    // By offset; anchors at equal offsets keep their order.
    void Sort();

    const AnchorInfo& operator[](int index) const { return anchors_[index]; }
    AnchorInfo& operator[](int index) { return anchors_[index]; }
    std::vector<AnchorInfo>::const_iterator begin() const { return anchors_.begin(); }
    std::vector<AnchorInfo>::const_iterator end() const { return anchors_.end(); }

    // The first anchor at exactly `offset`, walking in order and stopping at
    // the first one beyond it; -1 when none.
    int FindByOffset(int offset) const;
    // The first anchor at or after `offset` (the count when none).
    int LowerBound(int offset) const;
    // How many anchors, from the first one on, lie in [start, end); stops at
    // the first one outside.
    int CountLeadingInRange(int start, int end) const;
    bool Differs(const AnchorList& other) const { return anchors_ != other.anchors_; }

    // Anchors at or after `position` move by `length`.
    void OnTextInserted(int position, int length);
    // Anchors inside [position, position + length) go; later ones move back.
    void OnTextDeleted(int position, int length);

  private:
    std::vector<AnchorInfo> anchors_;
};
