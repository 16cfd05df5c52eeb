/*
 * Keeps a navigation trail as two stacks of note IDs around one current ID, with the top of each
 * stack at the end of its vector. Visit starts a new branch: it pushes the current ID to the back
 * stack and empties the forward one. Back and Forward pass IDs between the stacks through the
 * current one.
 */
#include "document/history_list.h"

#include <algorithm>
#include <cassert>

void BrowseHistoryList::Visit(const std::string& note_id) {
    if (note_id.empty() || note_id == current_) {
        return;
    }
    if (!current_.empty()) {
        back_.push_back(current_);
        // One call adds one entry, so a single erase at the front restores the limit: 21 entries
        // become 20.
        if (back_.size() > kMaxBackEntries) {
            back_.erase(back_.begin());
        }
    }
    current_ = note_id;
    forward_.clear();
    assert(back_.size() <= kMaxBackEntries);
}

std::string BrowseHistoryList::Back() {
    if (back_.empty()) {
        return std::string();
    }
    std::string id = std::move(back_.back());
    back_.pop_back();
    if (!current_.empty()) {
        forward_.push_back(current_);
    }
    current_ = id;
    return id;
}

std::string BrowseHistoryList::Forward() {
    if (forward_.empty()) {
        return std::string();
    }
    std::string id = std::move(forward_.back());
    forward_.pop_back();
    // No limit check is needed: Visit empties the forward list and steps only move IDs, so both
    // lists together stay within 20.
    if (!current_.empty()) {
        back_.push_back(current_);
    }
    current_ = id;
    return id;
}

std::string BrowseHistoryList::Step(int count, bool back) {
    std::string id;
    for (int i = 0; i < count; ++i) {
        if (!(back ? CanGoBack() : CanGoForward())) {
            return std::string();
        }
        id = back ? Back() : Forward();
    }
    return id;
}

void BrowseHistoryList::Clear() {
    back_.clear();
    forward_.clear();
    current_.clear();
}

void BrowseHistoryList::RemoveID(const std::string& note_id) {
    if (note_id.empty()) {
        return;
    }
    // One ID can stand in a list several times: visiting A, B, A, C leaves A, B, A in back_, and
    // both A entries go.
    std::erase(back_, note_id);
    std::erase(forward_, note_id);
    if (current_ != note_id) {
        return;
    }
    if (!back_.empty()) {
        current_ = std::move(back_.back());
        back_.pop_back();
    } else if (!forward_.empty()) {
        current_ = std::move(forward_.back());
        forward_.pop_back();
    }
}

void BrowseHistoryList::ReplaceID(const std::string& old_id, const std::string& new_id) {
    if (old_id.empty() || new_id.empty()) {
        return;
    }
    std::replace(back_.begin(), back_.end(), old_id, new_id);
    std::replace(forward_.begin(), forward_.end(), old_id, new_id);
    if (current_ == old_id) {
        current_ = new_id;
    }
}
