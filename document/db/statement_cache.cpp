#include "document/db/statement_cache.h"

#include <sqlite3.h>

#include <cassert>

sqlite3_stmt* StatementCache::Take(std::string_view sql) {
    auto it = idle_.find(sql);
    if (it == idle_.end()) {
        return nullptr;
    }
    sqlite3_stmt* stmt = it->second;
    idle_.erase(it);
    return stmt;
}

void StatementCache::Put(std::string_view sql, sqlite3_stmt* stmt) {
    if (!stmt) {
        return;
    }
    // The reset's result repeats the last step's failure, which its caller
    // has reported already.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    const auto kept = idle_.find(sql);
    // A statement in use is outside the cache: it cannot be the idle one.
    assert(kept == idle_.end() || kept->second != stmt);
    if (idle_.size() >= capacity_ || kept != idle_.end()) {
        sqlite3_finalize(stmt);
        return;
    }
    idle_.emplace(std::string(sql), stmt);
    assert(idle_.size() <= capacity_);
}

void StatementCache::Clear() {
    for (auto& [sql, stmt] : idle_) {
        sqlite3_finalize(stmt);
    }
    idle_.clear();
}
