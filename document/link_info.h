#pragma once

// Hyperlinks of a note: a run of the note's text with its target (a URL, the
// ID of another note, or both). The same record is a note's title link, with
// offset -1.

#include <cstddef>
#include <string>
#include <vector>

struct LinkInfo {
    std::string text;     // the linked characters as shown (UTF-8)
    std::string url;      // may be empty
    std::string note_id;  // target note; may be empty
    bool remote = false;  // see UpdateLength
    int offset = -1;      // position of the first linked character
    int length = -1;      // characters of `text` (pictures are not counted)

    // Offset, length, note ID, URL, text and the remote flag.
    bool operator==(const LinkInfo& other) const;
    // The same without the offset.
    bool IsSameLink(const LinkInfo& other) const;
    void Clear() { *this = LinkInfo(); }
    bool HasTarget() const { return !url.empty() || !note_id.empty(); }
    // length := the characters of `text`; with update_flag, remote := the URL
    // is not a local link ("file:///" or "lua:///"; an empty URL is remote).
    void UpdateLength(bool update_flag);
};

// The links inside one rich text. A link covers [offset, offset + length).
// Appending does not sort; callers sort after a batch of additions, and the
// position searches walk the list in its order.
class LinkInfoList {
  public:
    int GetCount() const { return static_cast<int>(links_.size()); }
    // Links the list has room for without growing.
    size_t GetCapacity() const { return links_.capacity(); }
    void Clear() { links_.clear(); }
    // An index outside the list does nothing.
    void Remove(int index);
    // By offset; links at equal offsets keep their order.
    void Sort();
    // Appends a copy whose offset grows by `shift`.
    void Add(const LinkInfo& link, int shift);

    const LinkInfo& operator[](int index) const { return links_[index]; }
    LinkInfo& operator[](int index) { return links_[index]; }
    std::vector<LinkInfo>::const_iterator begin() const { return links_.begin(); }
    std::vector<LinkInfo>::const_iterator end() const { return links_.end(); }

    // Same count and LinkInfo::IsSameLink pair by pair (offsets not compared).
    bool operator==(const LinkInfoList& other) const;

    // The first link that covers `position` (a link of length 0 covers its own
    // offset); -1 when none.
    int FindAtOffset(int position) const;
    // The first link whose offset is at or after `position`; -1 when none.
    int FindFromOffset(int position) const;
    // Whether a link meets [start, start + count): start or end inside it, or
    // its offset or end inside the range (so a link ending at start meets it).
    bool IsRangeLinked(int start, int count) const;
    // Unlinks [start, start + count); the positions of the text do not change.
    // A link reaching over both ends is split, and its first part appended.
    void RemoveRange(int start, int count);

    // Keeping step with the text (length counts positions; text is the
    // inserted text, which a link that the insertion falls into takes in).
    void OnTextInserted(int position, int length, const char* text);
    void OnTextDeleted(int position, int length);
    // [start, end) was replaced by new_text: links inside the replaced range
    // take the new text in; links the range cuts into (or that begin at its
    // end, or end at its start) are dropped.
    // new_positions is the replacement's length in positions when it holds
    // pictures; -1 means the characters of new_text.
    void OnTextReplaced(int start, int end, const char* new_text, int new_positions = -1);

  private:
    std::vector<LinkInfo> links_;
};
