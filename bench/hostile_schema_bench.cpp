// Note writes on stored ".qbdb" files whose schema or header a hostile
// uploader chose, beside the same writes on the clean document. See
// hostile_schema_bench.sh.
//
// The clean document is written by the format; each variant is the clean
// file changed by the sqlite3 program as an upload could have it (those the
// load refuses are left out: they never get this far). For each file:
//  - format: the note-write route's work on one note (its parts through
//    UpdateNode, then the save's commit and next transaction), repeated;
//  - direct: SQLite's C API on the same file running the same UPDATE of the
//    note's text and hashes and the same COMMIT and BEGIN EXCLUSIVE.
// Both with synchronous=FULL, as the server runs. Printed: milliseconds per
// write of each side, and each variant's time over the clean document's.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "document/db/format_io_sqlite.h"
#include "document/document_walk.h"
#include "document/html/format_io_html.h"
#include "document/note_document.h"

namespace {

constexpr int kNoteWriteFields =
    kFieldText | kFieldPictures | kFieldLinks | kFieldProperties | kFieldFormatting | kFieldAnchors;

double now_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// Differs from every other round's text throughout: SQLite rewrites only
// the pages of a value that change.
std::string text_of(size_t bytes, int round) {
    std::string text;
    while (text.size() < bytes) {
        text += "round " + std::to_string(round) + ", line " + std::to_string(text.size()) +
                " of a note's text. ";
    }
    text.resize(bytes);
    return text;
}

void run_or_die(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

// |sql| run by the sqlite3 program on |db|.
void sqlite3_program(const std::string& db, const std::string& sql, const std::string& dir) {
    const std::string script = dir + "/variant.sql";
    FILE* out = std::fopen(script.c_str(), "w");
    if (!out) {
        std::exit(1);
    }
    std::fputs(sql.c_str(), out);
    std::fclose(out);
    run_or_die("sqlite3 -batch '" + db + "' < '" + script + "' > /dev/null");
}

std::string repeated(const std::string& pattern, int count) {
    std::string sql;
    for (int i = 0; i < count; ++i) {
        std::string one = pattern;
        for (size_t at = one.find('#'); at != std::string::npos; at = one.find('#', at)) {
            one.replace(at, 1, std::to_string(i));
        }
        sql += one;
    }
    return sql;
}

struct Variant {
    const char* label;
    std::string sql;      // run on a copy of the clean file
    std::string rewrite;  // else: pragmas of a new file the clean one is dumped into
};

std::vector<Variant> variants() {
    return {
        {"clean", "", ""},
        {"page cache of 10^6 pages in the header", "PRAGMA default_cache_size=1000000;", ""},
        {"500 tables", "BEGIN;" + repeated("CREATE TABLE t# (a, b, c);", 500) + "COMMIT;", ""},
        {"a table of its own with 100 indexes",
         "CREATE TABLE mine (a, b);" + repeated("CREATE INDEX m# ON mine (a, b);", 100), ""},
        {"notes with 78 more columns, 64-byte defaults",
         repeated(
             "ALTER TABLE notes ADD COLUMN later# TEXT DEFAULT '" + std::string(62, 'd') + "';",
             78),
         ""},
        {"pages of 1024 bytes", "PRAGMA page_size=1024; VACUUM;", ""},
        {"pages of 2048 bytes", "PRAGMA page_size=2048; VACUUM;", ""},
        {"pages of 8192 bytes", "PRAGMA page_size=8192; VACUUM;", ""},
        {"text in UTF-16", "", "PRAGMA encoding='UTF-16be';"},
        {"auto-vacuum", "PRAGMA auto_vacuum=FULL; VACUUM;", ""},
        {"pages of 512 bytes", "PRAGMA page_size=512; VACUUM;", ""},
        {"pages of 16384 bytes", "PRAGMA page_size=16384; VACUUM;", ""},
        {"pages of 65536 bytes", "PRAGMA page_size=65536; VACUUM;", ""},
    };
}

void make_clean(const std::string& path, int notes) {
    NoteDocument doc;
    for (int i = 0; i < notes; ++i) {
        const int index = doc.InsertNote("", -1);
        NoteNode& note = doc.notes[index];
        note.title = "Note " + std::to_string(i);
        note.SetText(text_of(600, -i).c_str(), nullptr, nullptr, true);
        note.UpdateHashes();
    }
    DocumentWalk walk;
    walk.Init(&doc, nullptr, kWalkAll, -1, false);
    FormatIO_Sqlite format;
    if (format.Save(path, walk) != kSaveOk) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

// Milliseconds per note write through the format; -1 when the load refuses
// the file.
double format_writes(const std::string& path, int writes, size_t bytes) {
    NoteDocument doc;
    auto owned = std::make_unique<FormatIO_Sqlite>();
    owned->shared_access = false;
    FormatIO_Sqlite* format = owned.get();
    if (format->Load(path, &doc, -1) != kLoadOk) {
        return -1;
    }
    doc.SetFormatIO(std::move(owned));
    DocumentWalk walk;
    walk.Init(&doc, nullptr, kWalkAll, -1, false);
    // The texts are made before the clock starts.
    std::vector<std::string> texts;
    for (int i = 0; i <= writes; ++i) {
        texts.push_back(text_of(bytes, i));
    }
    double start = 0;
    for (int i = 0; i <= writes; ++i) {
        if (i == 1) {
            start = now_ms();  // the first write warms the cache
        }
        NoteNode& note = *doc.GetNode((i * 7) % doc.GetNoteCount(), kFieldAll, false);
        note.SetText(texts[i].c_str(), nullptr, nullptr, true);
        note.UpdateHashes();
        std::string error;
        if (!format->UpdateNode(note, kNoteWriteFields, false, &error) ||
            format->Save(path, walk) != kSaveOk) {
            std::fprintf(stderr, "write failed: %s\n", error.c_str());
            std::exit(1);
        }
    }
    return (now_ms() - start) / writes;
}

// Milliseconds per write of the same UPDATE, COMMIT and BEGIN through
// SQLite's C API.
double direct_writes(const std::string& path, int writes, size_t bytes) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db, "PRAGMA synchronous=FULL; BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) !=
            SQLITE_OK) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        std::exit(1);
    }
    std::vector<std::string> ids;
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db, "SELECT note_id FROM notes", -1, &select, nullptr);
    while (sqlite3_step(select) == SQLITE_ROW) {
        ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)));
    }
    sqlite3_finalize(select);
    sqlite3_stmt* update = nullptr;
    sqlite3_prepare_v2(db, "UPDATE notes SET note_text=?, hash=?, hash_html=? WHERE note_id=?", -1,
                       &update, nullptr);
    std::vector<std::string> texts;
    for (int i = 0; i <= writes; ++i) {
        texts.push_back(text_of(bytes, i + 1000));
    }
    const std::string hash(40, 'a');
    double start = 0;
    for (int i = 0; i <= writes; ++i) {
        if (i == 1) {
            start = now_ms();
        }
        sqlite3_bind_text(update, 1, texts[i].c_str(), static_cast<int>(texts[i].size()),
                          SQLITE_STATIC);
        sqlite3_bind_text(update, 2, hash.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(update, 3, hash.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(update, 4, ids[(i * 7) % ids.size()].c_str(), -1, SQLITE_STATIC);
        if (sqlite3_step(update) != SQLITE_DONE || sqlite3_reset(update) != SQLITE_OK ||
            sqlite3_exec(db, "COMMIT; BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "direct write failed: %s\n", sqlite3_errmsg(db));
            std::exit(1);
        }
    }
    const double ms = (now_ms() - start) / writes;
    sqlite3_finalize(update);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s WORKDIR [notes] [writes] [runs]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const int notes = argc > 2 ? std::atoi(argv[2]) : 2000;
    const int writes = argc > 3 ? std::atoi(argv[3]) : 200;
    const int runs = argc > 4 ? std::atoi(argv[4]) : 3;
    install_note_html_renderer();
    const std::string clean = dir + "/clean.qbdb";
    make_clean(clean, notes);

    // Every file first; then the runs, each over every file in turn, so
    // that a busy moment of the machine falls on all alike. Best of the runs.
    const std::vector<Variant> all = variants();
    std::vector<std::string> paths;
    for (size_t n = 0; n < all.size(); ++n) {
        const Variant& v = all[n];
        const std::string path = dir + "/variant" + std::to_string(n) + ".qbdb";
        if (!v.rewrite.empty()) {
            run_or_die("(echo \"" + v.rewrite + "\"; sqlite3 '" + clean + "' .dump) | sqlite3 '" +
                       path + "'");
        } else {
            std::filesystem::copy_file(clean, path);
            if (!v.sql.empty()) {
                sqlite3_program(path, v.sql, dir);
            }
        }
        paths.push_back(path);
    }
    const size_t sizes[] = {200000, 1000};
    std::vector<std::vector<double>> format_ms(all.size(), std::vector<double>(2, 1e300));
    std::vector<std::vector<double>> direct_ms(all.size(), std::vector<double>(2, 1e300));
    for (int r = 0; r < runs; ++r) {
        for (size_t n = 0; n < all.size(); ++n) {
            for (int s = 0; s < 2; ++s) {
                const std::string copy = paths[n] + ".run";
                std::filesystem::copy_file(paths[n], copy,
                                           std::filesystem::copy_options::overwrite_existing);
                format_ms[n][s] = std::min(format_ms[n][s], format_writes(copy, writes, sizes[s]));
                std::filesystem::copy_file(paths[n], copy,
                                           std::filesystem::copy_options::overwrite_existing);
                direct_ms[n][s] = std::min(direct_ms[n][s], direct_writes(copy, writes, sizes[s]));
                std::filesystem::remove(copy);
            }
        }
    }
    std::printf("%d notes, %d writes per run, best of %d runs; ms per write\n\n", notes, writes,
                runs);
    std::printf("%-46s %8s %8s %8s %8s %8s\n", "", "size", "format", "direct", "f/d", "f/clean");
    for (size_t n = 0; n < all.size(); ++n) {
        for (int s = 0; s < 2; ++s) {
            const double f = format_ms[n][s];
            const double d = direct_ms[n][s];
            if (f < 0) {
                std::printf("%-46s %8zu %8s %8.3f\n", all[n].label, sizes[s], "refused", d);
                continue;
            }
            std::printf("%-46s %8zu %8.3f %8.3f %8.2f %8.2f\n", all[n].label, sizes[s], f, d, f / d,
                        f / format_ms[0][s]);
        }
    }
    return 0;
}
