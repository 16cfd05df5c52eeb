#pragma once

// Prepared statements kept for reuse on one connection, keyed by their SQL
// text. Compiling a statement costs far more than running a short one, and a
// document's note fetch and per-note writes run the same few texts on every
// request.
//
// Invariants: the cache holds only idle statements (reset, bindings
// cleared), at most one per text and at most `capacity` in all; a statement
// in use is outside the cache, so a nested use of the same text gets a
// statement of its own instead of resetting the outer one. The owner clears
// the cache before its connection closes: a statement never outlives the
// connection it was prepared on.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3_stmt;

class StatementCache {
  public:
    explicit StatementCache(size_t capacity) : capacity_(capacity) {}
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;
    ~StatementCache() { Clear(); }

    // The idle statement for `sql`, now owned by the caller; null when none
    // is idle.
    sqlite3_stmt* Take(std::string_view sql);
    // Resets `stmt` (prepared from `sql`), clears its bindings (a blob bound
    // into it is freed now) and keeps it; finalizes it instead when an idle
    // one for `sql` is kept already or the cache is full.
    void Put(std::string_view sql, sqlite3_stmt* stmt);
    // Finalizes every idle statement.
    void Clear();
    size_t Size() const { return idle_.size(); }

  private:
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };

    size_t capacity_;
    std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> idle_;
};
