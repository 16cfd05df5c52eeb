/*
 * Keeps an ordered bookmark vector together with a count of how many bookmarks hold each title.
 * The counts let FindByTitle, and through it Add, dismiss an unknown title without walking the
 * vector. Each change that brings in, drops or rewrites a title must therefore go through
 * CountTitle, while reordering and changing note IDs leave the counts alone.
 */
#include "document/bookmark_list.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <utility>

namespace {

// A CR LF pair becomes a single blank: "a\r\nb" is stored as "a b".
std::string clean_title(const std::string& title) {
    std::string out;
    out.reserve(title.size());
    for (char c : title) {
        if (c == '\r') {
            continue;
        }
        out += c == '\n' ? ' ' : c;
    }
    return out;
}

std::string sort_key(const std::string& title) {
    std::string key;
    key.reserve(title.size());
    for (char c : title) {
        if (c != '_') {
            // The cast matters: std::tolower is undefined for negative char values other than EOF.
            key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return key;
}

// An index equal to size is outside, which is how Add comes to append for it.
bool valid(int index, size_t size) {
    return index >= 0 && static_cast<size_t>(index) < size;
}

}  // namespace

bool BookmarkList::Add(const std::string& title, const std::string& note_id, int index) {
    if (FindByTitle(title) >= 0) {
        return false;
    }
    Bookmark item{clean_title(title), note_id};
    // Counted before the moves below, which would leave item.title unspecified.
    CountTitle(item.title, 1);
    if (!valid(index, items_.size())) {
        items_.push_back(std::move(item));
    } else {
        items_.insert(items_.begin() + index, std::move(item));
    }
    return true;
}

int BookmarkList::FindByTitle(const std::string& title) const {
    // Loads and the bookmark routes add titles one by one: a title no
    // bookmark has is answered without a walk.
    if (title_counts_.find(title) == title_counts_.end()) {
        return -1;
    }
    for (size_t i = 0; i < items_.size(); ++i) {
        if (items_[i].title == title) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int BookmarkList::FindByNoteID(const std::string& note_id) const {
    for (size_t i = 0; i < items_.size(); ++i) {
        if (items_[i].note_id == note_id) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

void BookmarkList::Remove(int index) {
    if (valid(index, items_.size())) {
        // The title has to be counted out while the bookmark still exists.
        CountTitle(items_[index].title, -1);
        items_.erase(items_.begin() + index);
    }
}

bool BookmarkList::RemoveNoteID(const std::string& note_id) {
    size_t before = items_.size();
    // The predicate runs exactly once for each bookmark, so counting inside it takes each removed
    // title out once.
    std::erase_if(items_, [&](const Bookmark& b) {
        if (b.note_id != note_id) {
            return false;
        }
        CountTitle(b.title, -1);
        return true;
    });
    return items_.size() != before;
}

bool BookmarkList::ReplaceNoteID(const std::string& old_id, const std::string& new_id) {
    bool any = false;
    for (Bookmark& b : items_) {
        if (b.note_id == old_id) {
            b.note_id = new_id;
            any = true;
        }
    }
    return any;
}

void BookmarkList::SetTitle(int index, const std::string& title) {
    if (valid(index, items_.size())) {
        // The old title is counted out before it is overwritten, then the cleaned one is counted
        // in, as that is the form stored.
        CountTitle(items_[index].title, -1);
        items_[index].title = clean_title(title);
        CountTitle(items_[index].title, 1);
    }
}

void BookmarkList::Clear() {
    items_.clear();
    title_counts_.clear();
}

void BookmarkList::CountTitle(const std::string& title, int change) {
    // Creates the entry at 0 for a title not yet held.
    int& count = title_counts_[title];
    count += change;
    assert(count >= 0);
    // Entries at zero must go, because FindByTitle takes an entry's mere presence to mean that
    // some bookmark has the title.
    if (count == 0) {
        title_counts_.erase(title);
    }
}

void BookmarkList::Swap(int a, int b) {
    if (valid(a, items_.size()) && valid(b, items_.size())) {
        std::swap(items_[a], items_[b]);
    }
}

// Builds each key once instead of at every comparison, moves the bookmarks out beside their keys,
// and moves them back in sorted order. The set of titles is the same afterwards, so title_counts_
// needs no update.
void BookmarkList::Sort(bool ascending) {
    std::vector<std::pair<std::string, Bookmark>> keyed;
    keyed.reserve(items_.size());
    for (Bookmark& b : items_) {
        // std::move is only a cast here, so sort_key reads the title before the pair's constructor
        // takes the bookmark.
        keyed.emplace_back(sort_key(b.title), std::move(b));
    }
    // Keys compare byte by byte as unsigned values.
    auto less = [](const std::string& a, const std::string& b) {
        return std::lexicographical_compare(
            a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
                return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
            });
    };
    std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& x, const auto& y) {
        // Descending order swaps the arguments rather than reversing the result, so equal keys,
        // such as "A_b" and "ab", keep their earlier order in both directions.
        return ascending ? less(x.first, y.first) : less(y.first, x.first);
    });
    items_.clear();
    for (auto& [key, b] : keyed) {
        items_.push_back(std::move(b));
    }
}
