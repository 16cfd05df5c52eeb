// Note reads through SQLite's C API on many threads at once, each thread on a
// database of its own (as the server's open documents are), under three ways
// of bounding SQLite's memory, each in a process of its own:
//   none     SQLite's allocator, memory statistics off (the peer: what the
//            server ran before it bounded SQLite's memory)
//   counted  the server's counting allocator with its bound
//            (document/db/sqlite_heap_bound.h)
//   sqlite   SQLite's own hard and soft heap limits, which need its memory
//            statistics on
// Usage: sqlite_heap_bench <none|counted|sqlite> <folder> <threads> <seconds>
// Prints "<mode> <reads per second>".

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "document/db/sqlite_heap_bound.h"

namespace {

constexpr int kNotes = 2000;
constexpr int kTextBytes = 2000;
constexpr int64_t kBound = int64_t{4} << 30;

void check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "%s: %s\n", what, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        std::exit(1);
    }
}

void make_database(const std::string& path) {
    std::remove(path.c_str());
    sqlite3* db = nullptr;
    check(sqlite3_open(path.c_str(), &db), db, "open");
    check(sqlite3_exec(db,
                       "CREATE TABLE notes (note_id VARCHAR(30) PRIMARY KEY, note_text TEXT); "
                       "BEGIN",
                       nullptr, nullptr, nullptr),
          db, "create");
    sqlite3_stmt* insert = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT INTO notes VALUES (?, ?)", -1, &insert, nullptr), db,
          "prepare");
    const std::string text(kTextBytes, 'x');
    for (int i = 0; i < kNotes; ++i) {
        const std::string id = "N" + std::to_string(i);
        sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, text.c_str(), -1, SQLITE_STATIC);
        check(sqlite3_step(insert), db, "insert");
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    sqlite3_close(db);
}

// One thread: a note read as the format reads one, statement prepared anew
// each time (as a request that finds no kept statement does), inside the
// document's open transaction.
int64_t read_notes(const std::string& path, unsigned seed, const std::atomic<bool>& stop) {
    sqlite3* db = nullptr;
    check(sqlite3_open(path.c_str(), &db), db, "open");
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
    int64_t reads = 0;
    std::string text;
    while (!stop.load(std::memory_order_relaxed)) {
        sqlite3_stmt* query = nullptr;
        check(sqlite3_prepare_v2(db, "SELECT note_text FROM notes WHERE note_id = ?", -1, &query,
                                 nullptr),
              db, "prepare");
        seed = seed * 1103515245 + 12345;
        const std::string id = "N" + std::to_string((seed >> 8) % kNotes);
        sqlite3_bind_text(query, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(query) == SQLITE_ROW) {
            text.assign(reinterpret_cast<const char*>(sqlite3_column_text(query, 0)));
        }
        sqlite3_finalize(query);
        ++reads;
    }
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return reads;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <none|counted|sqlite> <folder> <threads> <seconds>\n",
                     argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const std::string folder = argv[2];
    const int threads = std::atoi(argv[3]);
    const int seconds = std::atoi(argv[4]);
    if (mode == "none" || mode == "counted") {
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    }
    if (mode == "counted" && !install_sqlite_heap_bound(kBound)) {
        std::fprintf(stderr, "cannot install the counting allocator\n");
        return 1;
    }
    check(sqlite3_initialize(), nullptr, "initialize");
    if (mode == "sqlite") {
        sqlite3_hard_heap_limit64(kBound);
        sqlite3_soft_heap_limit64(kBound / 2);
    }
    std::vector<std::string> paths;
    for (int t = 0; t < threads; ++t) {
        paths.push_back(folder + "/notes" + std::to_string(t) + ".db");
        make_database(paths.back());
    }
    std::atomic<bool> stop{false};
    std::atomic<int64_t> total{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] { total += read_notes(paths[t], t + 1, stop); });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (std::thread& worker : workers) {
        worker.join();
    }
    std::printf("%s %.0f\n", mode.c_str(), static_cast<double>(total) / seconds);
    return 0;
}
