#pragma once

// The notes a host visited, for back and forward navigation; kept in memory
// only. No list holds an empty ID; the back list keeps at most
// kMaxBackEntries after every Visit.

#include <string>
#include <vector>

class BrowseHistoryList {
  public:
    static constexpr size_t kMaxBackEntries = 20;

    virtual ~BrowseHistoryList() = default;

    // The note became the current one: the previous current ID goes to the
    // back list (the oldest entry drops beyond the limit) and the forward
    // list empties. Nothing for an empty ID or the current ID.
    void Visit(const std::string& note_id);
    // One step; the new current ID, empty (and nothing changed) when the list
    // in that direction is empty.
    std::string Back();
    std::string Forward();
    // `count` steps; the ID of the last step, empty for count < 1.
    std::string Step(int count, bool back);
    bool CanGoBack() const { return !back_.empty(); }
    bool CanGoForward() const { return !forward_.empty(); }
    void Clear();
    // Removes the ID from both lists; when it was current, the last back (else
    // forward) entry becomes current. Nothing for an empty ID.
    void RemoveID(const std::string& note_id);
    // Every occurrence of old_id becomes new_id. Nothing when either is empty.
    void ReplaceID(const std::string& old_id, const std::string& new_id);

    const std::vector<std::string>& GetBackList() const { return back_; }
    const std::vector<std::string>& GetForwardList() const { return forward_; }
    const std::string& GetCurrentID() const { return current_; }

  private:
    std::vector<std::string> back_;     // oldest first
    std::vector<std::string> forward_;  // the next Forward takes the last
    std::string current_;
};
