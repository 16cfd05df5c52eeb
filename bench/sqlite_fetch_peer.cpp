// The peer of the ".qbdb" note reads of many_clients_bench.sh: the seven
// SELECTs that fetch a note's parts for "/document/note" (its text and
// hashes, formatting, anchors, pictures with their data, links, tags and
// custom properties; the statements of FormatIO_Sqlite::FetchNodeInfo, word
// for word), run through SQLite's C API on one thread per database file
// given, each thread with its own connection.
//
// The figure is meant as the cost of the work itself: every thread prepares
// the seven statements once, and per fetch binds the note ID, steps through
// every row, copies each column the server reads into a string or an
// integer, and resets. No HTTP, no TLS, no HTML. Every thread reads inside
// one transaction that it keeps open, as the server keeps one open on each
// open ".qbdb" document: the file's lock is taken once, not per statement.
// With the mode "autocommit" each statement runs in a read transaction of
// its own instead (SQLite takes and drops the file's lock, and checks the
// file for changes, every time), as a program that just runs the seven
// queries through the C API does.
//
//   sqlite_fetch_peer [autocommit] SECONDS IDS DB...
//
// IDS is a file of note IDs, one a line, fetched in turn by every thread
// (starting at different places). Give the same file several times for
// threads sharing one file. Prints "<fetches per second> <CPU microseconds
// per fetch> <cores used>"; the CPU is the process's user and system time
// over the timed seconds.

#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// The seven statements, in the order the server runs them for a note read.
constexpr const char* kFetchSql[] = {
    "SELECT note_text, hash, hash_html FROM notes WHERE notes.note_id=?",
    "SELECT note_offset, fmt_tag, fmt_color, fmt_font, fmt_value FROM formatting WHERE note_id=?",
    "SELECT anc_name, anc_offset FROM anchors WHERE note_id=?",
    "SELECT note_offset, image_title, image_data, is_png, image_id FROM images WHERE note_id=? "
    "ORDER BY note_offset",
    "SELECT note_offset, lnk_text, target_url, target_note_id FROM links WHERE note_id=? ORDER "
    "BY note_offset",
    "SELECT tag_name FROM tags, tags_notes WHERE tags.tag_id=tags_notes.tag_id AND "
    "tags_notes.note_id=?",
    "SELECT prop_name, prop_value FROM custom_properties WHERE note_id=?",
};
constexpr int kStatements = sizeof kFetchSql / sizeof kFetchSql[0];

struct DbClose {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StmtFinalize {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};

std::atomic<bool> g_stop{false};
std::atomic<bool> g_timing{false};
// Set before the threads start: each statement in a transaction of its own.
bool g_autocommit = false;
std::atomic<long long> g_fetches{0};
std::atomic<int> g_failed{0};

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The values of one row, taken as the server takes them: texts and blobs
// copied, integers read.
size_t take_row(sqlite3_stmt* stmt, std::vector<std::string>& texts) {
    size_t taken = 0;
    const int columns = sqlite3_column_count(stmt);
    for (int c = 0; c < columns; ++c) {
        switch (sqlite3_column_type(stmt, c)) {
            case SQLITE_INTEGER:
                taken += static_cast<size_t>(sqlite3_column_int64(stmt, c) & 1);
                break;
            case SQLITE_NULL:
                break;
            default: {
                const void* bytes = sqlite3_column_blob(stmt, c);
                const int length = sqlite3_column_bytes(stmt, c);
                texts[static_cast<size_t>(c)].assign(static_cast<const char*>(bytes),
                                                     bytes ? static_cast<size_t>(length) : 0);
                taken += texts[static_cast<size_t>(c)].size();
            }
        }
    }
    return taken;
}

void run(const std::string& path, const std::vector<std::string>& ids, size_t first) {
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    std::unique_ptr<sqlite3, DbClose> db(raw);
    std::vector<std::unique_ptr<sqlite3_stmt, StmtFinalize>> statements;
    for (const char* sql : kFetchSql) {
        sqlite3_stmt* stmt = nullptr;
        if (opened != SQLITE_OK ||
            sqlite3_prepare_v2(db.get(), sql, -1, &stmt, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), sqlite3_errmsg(db.get()));
            ++g_failed;
            return;
        }
        statements.emplace_back(stmt);
    }
    if (!g_autocommit && sqlite3_exec(db.get(), "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), sqlite3_errmsg(db.get()));
        ++g_failed;
        return;
    }
    std::vector<std::string> texts(8);
    size_t taken = 0;
    long long fetches = 0;
    for (size_t i = first; !g_stop; ++i) {
        const std::string& id = ids[i % ids.size()];
        for (auto& statement : statements) {
            sqlite3_stmt* stmt = statement.get();
            sqlite3_bind_text(stmt, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
            int rc;
            while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
                taken += take_row(stmt, texts);
            }
            sqlite3_reset(stmt);
            if (rc != SQLITE_DONE) {
                ++g_failed;
                return;
            }
        }
        if (g_timing) {
            ++fetches;
        }
    }
    g_fetches += fetches;
    if (!g_autocommit) {
        sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
    if (taken == 0) {
        ++g_failed;  // nothing read: the IDs are not in this file
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "autocommit") {
        g_autocommit = true;
        --argc;
        ++argv;
    }
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s [autocommit] SECONDS IDS DB...\n", argv[0]);
        return 2;
    }
    const double seconds = std::atof(argv[1]);
    std::vector<std::string> ids;
    std::ifstream in(argv[2]);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            ids.push_back(line);
        }
    }
    if (ids.empty()) {
        std::fprintf(stderr, "no note IDs in %s\n", argv[2]);
        return 1;
    }
    static_assert(kStatements == 7);
    std::vector<std::thread> pool;
    for (int i = 3; i < argc; ++i) {
        pool.emplace_back(run, std::string(argv[i]), std::cref(ids),
                          static_cast<size_t>(i - 3) * 7 % ids.size());
    }
    // A short warm-up (statements prepared, pages cached) before timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double cpu_start = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    g_timing = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    g_timing = false;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpu_seconds() - cpu_start;
    g_stop = true;
    for (std::thread& thread : pool) {
        thread.join();
    }
    if (g_failed > 0 || g_fetches == 0) {
        std::fprintf(stderr, "sqlite_fetch_peer: %d threads failed\n", g_failed.load());
        return 1;
    }
    const double fetches = static_cast<double>(g_fetches);
    std::printf("%.0f %.1f %.2f\n", fetches / wall, cpu * 1e6 / fetches, cpu / wall);
    return 0;
}
