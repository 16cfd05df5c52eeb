#pragma once

// The bookmarks of a document: (title, note ID) pairs in the order shown to
// the user, which is also the order the formats store. Several bookmarks may
// name one note. Titles set through Add and SetTitle hold no CR or LF.
// Operations given an index outside the list do nothing.

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

struct Bookmark {
    std::string title;
    std::string note_id;

    bool operator==(const Bookmark& other) const = default;
};

class BookmarkList {
  public:
    virtual ~BookmarkList() = default;

    int GetCount() const { return static_cast<int>(items_.size()); }
    // Bookmarks the list has room for without growing.
    size_t GetCapacity() const { return items_.capacity(); }
    const Bookmark& operator[](int index) const { return items_[index]; }
    std::vector<Bookmark>::const_iterator begin() const { return items_.begin(); }
    std::vector<Bookmark>::const_iterator end() const { return items_.end(); }
    bool operator==(const BookmarkList& other) const { return items_ == other.items_; }

    // False, changing nothing, when a bookmark has exactly this title (the
    // title as given, before cleaning). Otherwise the title is stored without
    // CR and with LF as a blank, appended for a negative index or one at or
    // past the end, else inserted before `index`.
    bool Add(const std::string& title, const std::string& note_id, int index);
    // The first bookmark with exactly this title / of this note; -1 when none.
    int FindByTitle(const std::string& title) const;
    int FindByNoteID(const std::string& note_id) const;
    void Remove(int index);
    // Removes every bookmark of the note; true when any went.
    bool RemoveNoteID(const std::string& note_id);
    // Every bookmark of old_id names new_id; true when any did.
    bool ReplaceNoteID(const std::string& old_id, const std::string& new_id);
    // Cleans the title like Add; does not check for a duplicate.
    void SetTitle(int index, const std::string& title);
    void Swap(int a, int b);
    // By title with "_" removed, ASCII letters compared without case.
    void Sort(bool ascending);
    void Clear();

  private:
    // Keeps title_counts_ in step when a title enters (+1) or leaves (-1).
    void CountTitle(const std::string& title, int change);

    std::vector<Bookmark> items_;
    // How many bookmarks hold each title: invariant, the counts of items_.
    std::unordered_map<std::string, int> title_counts_;
};
