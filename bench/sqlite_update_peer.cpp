// The peer of the note-write benchmark: one SQLite UPDATE of a note's text
// and hashes and its COMMIT, on a ".qbdb" file with the settings the SQLite
// document format uses (synchronous FULL, rollback journal), timed over many
// transactions. Prints the mean microseconds per transaction.
//
//   sqlite_update_peer DB COUNT

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "%s: %s\n", sql, error ? error : "?");
        sqlite3_free(error);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DB COUNT\n", argv[0]);
        return 2;
    }
    const int count = std::atoi(argv[2]);
    sqlite3* db = nullptr;
    if (sqlite3_open(argv[1], &db) != SQLITE_OK || !exec(db, "PRAGMA synchronous=FULL")) {
        return 1;
    }
    std::vector<std::string> ids;
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db, "SELECT note_id FROM notes LIMIT 100", -1, &select, nullptr);
    while (sqlite3_step(select) == SQLITE_ROW) {
        ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)));
    }
    sqlite3_finalize(select);
    if (ids.empty()) {
        std::fprintf(stderr, "no notes\n");
        return 1;
    }
    sqlite3_stmt* update = nullptr;
    if (sqlite3_prepare_v2(db, "UPDATE notes SET note_text=?, hash=?, hash_html=? WHERE note_id=?",
                           -1, &update, nullptr) != SQLITE_OK) {
        return 1;
    }
    const std::string hash(40, 'a');
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        const std::string text = "peer write " + std::to_string(i) + " of a note's text.";
        if (!exec(db, "BEGIN")) {
            return 1;
        }
        sqlite3_bind_text(update, 1, text.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(update, 2, hash.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(update, 3, hash.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(update, 4, ids[i % ids.size()].c_str(), -1, SQLITE_STATIC);
        if (sqlite3_step(update) != SQLITE_DONE || sqlite3_reset(update) != SQLITE_OK ||
            !exec(db, "COMMIT")) {
            return 1;
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.0f\n", seconds * 1e6 / count);
    sqlite3_finalize(update);
    sqlite3_close(db);
    return 0;
}
