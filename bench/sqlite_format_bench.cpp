// Load and edit speed of the SQLite document formats beside SQLite's C API
// doing the same work on the same file. See sqlite_format_bench.sh.
//
// For ".qbdb" and ".qbde" (keyed with the page codec) in turn:
//  - load: the format's Load of the whole document, beside a direct
//    connection running the very statements the load ran (captured with the
//    statement trace) and reading every column of every row;
//  - edits: single-note text edits, each followed by a save into the own file
//    (commit and the next transaction), beside a direct connection running
//    the same UPDATE of the note and the same COMMIT and BEGIN.
// Both sides use synchronous=FULL and the same VFS.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "document/db/codec_key.h"
#include "document/db/codec_vfs.h"
#include "document/db/format_io_sqlite.h"
#include "document/db/format_io_sqlite_enc.h"
#include "document/document_walk.h"
#include "document/html/format_io_html.h"
#include "document/note_document.h"

namespace {

constexpr const char* kPassword = "bench password";

// Wall time on a clock that can't be set back, so the time a commit spends waiting for the disk
// counts in the figures.
double now_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// Statements run by the format while the trace is on.
std::vector<std::string> g_traced;
// Stores each statement with its bound values written into the text, so that the direct side can
// replay it without binding anything. SQLite allocates the expanded string, hence sqlite3_free; it
// is null when memory runs out or the text is too long, and then nothing is recorded.
int trace(unsigned, void*, void* stmt, void*) {
    char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
    if (sql) {
        g_traced.emplace_back(sql);
        sqlite3_free(sql);
    }
    return 0;
}

// The password is set while the pointer still has the derived type; callers get both formats
// through the base class and treat them alike.
std::unique_ptr<FormatIO_Sqlite> new_format(bool encrypted) {
    if (!encrypted) {
        return std::make_unique<FormatIO_Sqlite>();
    }
    auto enc = std::make_unique<FormatIO_SqliteEnc>();
    enc->SetPassword(kPassword);
    return enc;
}

// The round makes each version of a note's text differ, so an edit really changes the row. Filler
// of 57 characters is added until the text has at least 600: "Note 5 edit 0: " is 15, and eleven
// fillers bring it to 642.
std::string note_text(int i, int round) {
    std::string text = "Note " + std::to_string(i) + " edit " + std::to_string(round) + ": ";
    while (text.size() < 600) {
        text += "lorem ipsum dolor sit amet, consectetur adipiscing elit. ";
    }
    return text;
}

// Builds a tree of two levels: notes 0, 100, 200 and so on go in with an empty parent, and the 99
// notes after each become its children. All texts are of round 0, which no later edit uses.
void build_document(NoteDocument& doc, int count) {
    std::string parent;
    for (int i = 0; i < count; ++i) {
        if (i % 100 == 0) {
            parent.clear();
        }
        int index = doc.InsertNote(parent, -1);
        NoteNode& note = doc.notes[index];
        note.title = "Note " + std::to_string(i);
        note.SetText(note_text(i, 0).c_str(), nullptr, nullptr, true);
        note.UpdateHashes();
        if (i % 100 == 0) {
            parent = note.id;
        }
    }
}

sqlite3* open_direct(const std::string& path, bool encrypted) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, codec_vfs_name()) != SQLITE_OK ||
        (encrypted && codec_key_database(db, kPassword, static_cast<int>(std::strlen(kPassword))) !=
                          SQLITE_OK) ||
        sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "cannot open %s: %s\n", path.c_str(), sqlite3_errmsg(db));
        std::exit(1);
    }
    return db;
}

// Prepares and runs one statement, reading every column of every row.
size_t run_statement(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    size_t bytes = 0;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "direct: %s: %s\n", sql.c_str(), sqlite3_errmsg(db));
        std::exit(1);
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            // The type is asked for first, since it is undefined once a value has been converted.
            // Reading as text turns numbers into strings, and the byte count after it is that of
            // the string: the integer 12345 counts as 5, a NULL as 0.
            if (sqlite3_column_type(stmt, i) == SQLITE_BLOB) {
                sqlite3_column_blob(stmt, i);
            } else {
                sqlite3_column_text(stmt, i);
            }
            bytes += sqlite3_column_bytes(stmt, i);
        }
    }
    sqlite3_finalize(stmt);
    return bytes;
}

// Takes the fastest run, the one least disturbed by other work on the machine. Each run returns
// its own milliseconds, so it can keep its setup and cleanup out of the figure.
double best_of(int runs, const std::function<double()>& run) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        best = std::min(best, run());
    }
    return best;
}

// Milliseconds: for a load the best single run, for edits the total over all of them.
struct Figures {
    double load_format = 0, load_direct = 0, edit_format = 0, edit_direct = 0;
};

// Measures one file that must already hold the document. Loads come before edits because the edits
// rewrite the notes in place. The direct side replays statements recorded from the format, so each
// recording has to precede its replay.
Figures measure(const std::string& path, bool encrypted, int edits, int runs) {
    Figures f;
    // The statements of one load.
    g_traced.clear();
    // Set before Load, so that the connection Load opens is traced from its start.
    FormatIO_Sqlite::SetTraceCallback(trace, nullptr);
    {
        NoteDocument doc;
        auto format = new_format(encrypted);
        format->shared_access = false;
        if (format->Load(path, &doc, -1) != kLoadOk) {
            std::fprintf(stderr, "load of %s failed\n", path.c_str());
            std::exit(1);
        }
    }
    FormatIO_Sqlite::SetTraceCallback(nullptr, nullptr);
    // A copy, because the edit passes below clear and refill g_traced.
    const std::vector<std::string> load_sql = g_traced;

    f.load_format = best_of(runs, [&] {
        NoteDocument doc;
        auto format = new_format(encrypted);
        format->shared_access = false;
        double start = now_ms();
        format->Load(path, &doc, -1);
        double ms = now_ms() - start;
        // Handing the format over after the clock has stopped keeps the teardown of both out of
        // the load time.
        doc.SetFormatIO(std::move(format));
        return ms;
    });
    f.load_direct = best_of(runs, [&] {
        // Opening and keying the connection are timed here, since the format's Load also starts
        // from a path. Closing is not timed on either side.
        double start = now_ms();
        sqlite3* db = open_direct(path, encrypted);
        for (const std::string& sql : load_sql) {
            run_statement(db, sql);
        }
        double ms = now_ms() - start;
        // The replayed statements can include a BEGIN; autocommit is off while its transaction is
        // open, and only then is there something to roll back.
        if (!sqlite3_get_autocommit(db)) {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        sqlite3_close(db);
        return ms;
    });

    // Edits: the format's first, traced for the statements the direct side
    // repeats, then timed without the trace.
    std::vector<std::vector<std::string>> edit_sql;
    for (int pass = 0; pass < 2; ++pass) {
        NoteDocument doc;
        auto owned = new_format(encrypted);
        owned->shared_access = false;
        // The document takes ownership below; this plain pointer stays usable while doc lives.
        FormatIO_Sqlite* format = owned.get();
        format->Load(path, &doc, -1);
        doc.SetFormatIO(std::move(owned));
        DocumentWalk walk;
        walk.Init(&doc, nullptr, kWalkAll, -1, false);
        std::vector<int> targets;
        for (int i = 0; i < edits; ++i) {
            // Steps through the notes by a prime, so that the edits are scattered over the file:
            // with 10000 notes the targets are 0, 7919, 5838 and so on, with no repeat within
            // 10000 edits. The product fits an int up to i = 271181.
            int index = (i * 7919) % static_cast<int>(doc.notes.size());
            targets.push_back(index);
            // Reads the note's parts before the clock starts, so the timed loop holds just the
            // edit and its save.
            format->FetchNodeInfo(doc.notes[index], kFieldAll);
        }
        if (pass == 0) {
            FormatIO_Sqlite::SetTraceCallback(trace, nullptr);
            // This connection was opened by Load before the callback was set, so it is given the
            // trace directly.
            format->Database().SetTrace(trace, nullptr);
        }
        double start = now_ms();
        for (int i = 0; i < edits; ++i) {
            g_traced.clear();
            NoteNode& note = doc.notes[targets[i]];
            // With 1000 edits, pass 0 writes rounds 1 to 1000 and pass 1 rounds 1001 to 2000, so
            // no edit stores the text already there.
            note.SetText(note_text(targets[i], pass * edits + i + 1).c_str(), nullptr, nullptr,
                         true);
            note.UpdateHashes();
            std::string error;
            if (!format->UpdateNode(note, kFieldText, false, &error) ||
                format->Save(path, walk) != kSaveOk) {
                std::fprintf(stderr, "edit failed: %s\n", error.c_str());
                std::exit(1);
            }
            if (pass == 0) {
                std::vector<std::string> kept;
                for (const std::string& sql : g_traced) {
                    // Keeps the UPDATE of the notes table and drops those naming notes_tree, as
                    // well as COMMIT and BEGIN, which the direct side issues itself. The search
                    // covers the expanded text, values included, so the words of note_text must
                    // not contain "notes_tree".
                    if (sql.rfind("UPDATE", 0) == 0 && sql.find("notes") != std::string::npos &&
                        sql.find("notes_tree") == std::string::npos) {
                        kept.push_back(sql);
                    }
                }
                edit_sql.push_back(kept);
            }
        }
        if (pass == 1) {
            f.edit_format = now_ms() - start;
        }
        FormatIO_Sqlite::SetTraceCallback(nullptr, nullptr);
        format->Database().SetTrace(nullptr, nullptr);
    }
    {
        sqlite3* db = open_direct(path, encrypted);
        // EXCLUSIVE needs the file free of other connections' locks, which is why this follows the
        // passes, whose documents have gone out of scope. The replay writes pass 0's texts over
        // those of pass 1, so its rows change too.
        sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
        double start = now_ms();
        for (const std::vector<std::string>& statements : edit_sql) {
            for (const std::string& sql : statements) {
                run_statement(db, sql);
            }
            // Each edit is committed on its own, and the next transaction opens at once, as in the
            // format's save. The one left open after the last edit is empty and is rolled back
            // outside the timing.
            if (sqlite3_exec(db, "COMMIT; BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) !=
                SQLITE_OK) {
                std::fprintf(stderr, "direct commit: %s\n", sqlite3_errmsg(db));
                std::exit(1);
            }
        }
        f.edit_direct = now_ms() - start;
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    // The UPDATE count is that of the first edit, or 0 when no edits were asked for.
    std::printf("  %s: %zu statements per load, %zu UPDATE statements per edit\n",
                encrypted ? ".qbde" : ".qbdb", load_sql.size(),
                edit_sql.empty() ? size_t{0} : edit_sql[0].size());
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s WORKDIR [notes] [edits] [load runs]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const int notes = argc > 2 ? std::atoi(argv[2]) : 10000;
    const int edits = argc > 3 ? std::atoi(argv[3]) : 1000;
    const int runs = argc > 4 ? std::atoi(argv[4]) : 5;

    // Must come before build_document, which computes the hashes of each note as it goes.
    install_note_html_renderer();  // the notes' HTML hashes
    NoteDocument doc;
    build_document(doc, notes);
    DocumentWalk walk;
    walk.Init(&doc, nullptr, kWalkAll, -1, false);
    const std::string plain = dir + "/bench.qbdb";
    const std::string sealed = dir + "/bench.qbde";
    // Both files are written from the same document, so the plain and encrypted figures compare
    // equal content.
    if (new_format(false)->Save(plain, walk) != kSaveOk ||
        new_format(true)->Save(sealed, walk) != kSaveOk) {
        std::fprintf(stderr, "cannot write the documents\n");
        return 1;
    }
    std::printf("%d notes (%.1f MB plain), %d edits, best of %d loads\n", notes,
                std::filesystem::file_size(plain) / 1e6, edits, runs);
    Figures p = measure(plain, false, edits, runs);
    Figures e = measure(sealed, true, edits, runs);
    // A ratio is format time over direct time: 1.00 means the format costs no more than the bare C
    // API, 2.00 twice as much.
    std::printf("\n%-28s %12s %12s %8s\n", "", "format ms", "direct ms", "ratio");
    std::printf("%-28s %12.1f %12.1f %8.2f\n", "load .qbdb", p.load_format, p.load_direct,
                p.load_format / p.load_direct);
    std::printf("%-28s %12.1f %12.1f %8.2f\n", "load .qbde", e.load_format, e.load_direct,
                e.load_format / e.load_direct);
    std::printf("%-28s %12.1f %12.1f %8.2f\n", "edits+save .qbdb", p.edit_format, p.edit_direct,
                p.edit_format / p.edit_direct);
    std::printf("%-28s %12.1f %12.1f %8.2f\n", "edits+save .qbde", e.edit_format, e.edit_direct,
                e.edit_format / e.edit_direct);
    // Compares the two formats with each other, which shows what encryption adds to the same loads
    // and edits.
    std::printf("\n.qbde / .qbdb: load %.2f, edits %.2f\n", e.load_format / p.load_format,
                e.edit_format / p.edit_format);
    return 0;
}
