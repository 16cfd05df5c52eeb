// Stored files that try to choose what their document costs the server: a
// page cache asked for in the header, indexes the format does not make,
// planner statistics, tables by the ten thousand, columns with defaults,
// other page sizes, encodings and vacuum modes. Each is refused at load, or
// it loads and a note write on it costs at most twice the same write on the
// clean document, counted in statements, virtual machine steps and pages
// written (bench/hostile_schema_bench.sh times it); its connection holds the
// cache the format sets; and the format's statements keep their query plans.
// The files are made with the sqlite3 program. The loads and writes measured
// run without the operations' deadline: what is refused and what a write
// costs are decided by the checks and counted in work, whatever the
// machine's speed.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "document/db/document_hardening.h"
#include "document/db/format_io_sqlite.h"
#include "tests/document/db/sqlite_format_test_support.h"

namespace {

using qbtest::TempDir;
using sqltest::cli;

constexpr int kNotes = 300;
// The last notes are long: reading them all passes the page cache many times
// over.
constexpr int kLongNotes = 8;
constexpr size_t kLongNoteBytes = 512 * 1024;
// The parts the note-write route writes.
constexpr int kNoteWriteFields =
    kFieldText | kFieldPictures | kFieldLinks | kFieldProperties | kFieldFormatting | kFieldAnchors;

// A text of |bytes| that differs from that of every other round in every
// stretch of a page: SQLite writes only the pages of a value that change.
std::string text_of(size_t bytes, int round) {
    std::string text;
    while (text.size() < bytes) {
        text += "round " + std::to_string(round) + ", line " + std::to_string(text.size()) +
                " of a note's text. ";
    }
    text.resize(bytes);
    return text;
}

// The clean document: kNotes notes of a few hundred bytes, the first (the
// one written) with formatting and a link, and kLongNotes long ones,
// exported by the format itself: its own layout with every index.
void make_clean(const std::string& path) {
    NoteDocument doc;
    for (int i = 0; i < kNotes; ++i) {
        const bool long_note = i >= kNotes - kLongNotes;
        sqltest::add_note(doc, "", "Note " + std::to_string(i),
                          text_of(long_note ? kLongNoteBytes : 300, -i));
    }
    NoteNode& target = doc.notes[0];
    FmtInfo bold;
    bold.kind = kFmtBoldBegin;
    bold.offset = 2;
    target.rich_text.formatting.Add(bold);
    bold.kind = kFmtBoldEnd;
    bold.offset = 9;
    target.rich_text.formatting.Add(bold);
    LinkInfo link;
    link.text = "note";
    link.note_id = doc.notes[1].id;
    link.offset = 12;
    link.UpdateLength(true);
    target.rich_text.links.Add(link, 0);
    for (NoteNode& note : doc.notes) {
        note.UpdateHashes();
    }
    ASSERT_EQ(sqltest::export_document(doc, path), kSaveOk);
}

// What one note write costs: its statements (the write and the save that
// commits it) and the pages the commit wrote into the file.
struct WriteCost {
    int statements = 0;
    int64_t steps = 0;   // virtual machine steps of the statements
    int64_t pages = 0;   // pages written into the file
    int64_t bytes = 0;   // and their bytes
    int64_t growth = 0;  // bytes the file grew by
};

int count_statement(unsigned mask, void* context, void* statement, void*) {
    if (mask == SQLITE_TRACE_PROFILE) {
        auto* cost = static_cast<WriteCost*>(context);
        ++cost->statements;
        cost->steps += sqlite3_stmt_status(static_cast<sqlite3_stmt*>(statement),
                                           SQLITE_STMTSTATUS_VM_STEP, 1);
    }
    return 0;
}

int64_t pragma_value(CppSQLite3DB& db, const char* pragma) {
    CppSQLite3Exception err;
    const int64_t value = db.ExecuteScalar(pragma, &err);
    EXPECT_EQ(err.Code(), 0) << err.Message();
    return value;
}

// Writes the first note's text, |bytes| long, as the note-write route does
// (its parts, then the save's commit), once to warm up and once measured.
WriteCost measure_write(const std::string& path, size_t bytes) {
    WriteCost cost;
    NoteDocument doc;
    EXPECT_EQ(sqltest::load(doc, path, false, sqltest::kNoDeadline), kLoadOk);
    FormatIO_Sqlite* format = sqltest::format_of(doc);
    if (format == nullptr || doc.GetNoteCount() != kNotes) {
        ADD_FAILURE() << "not loaded";
        return cost;
    }
    const int index = doc.GetIdxFromID(doc.notes[0].id);
    CppSQLite3DB& db = format->Database();
    for (int round = 0; round < 2; ++round) {
        NoteNode& note = *doc.GetNode(index, kFieldAll, false);
        note.SetText(text_of(bytes, round).c_str(), nullptr, nullptr, true);
        note.UpdateHashes();
        const int64_t size_before = pragma_value(db, "PRAGMA page_count");
        const int64_t page_size = pragma_value(db, "PRAGMA page_size");
        if (round == 1) {
            for (sqlite3_stmt* s = sqlite3_next_stmt(db.Handle(), nullptr); s != nullptr;
                 s = sqlite3_next_stmt(db.Handle(), s)) {
                sqlite3_stmt_status(s, SQLITE_STMTSTATUS_VM_STEP, 1);
            }
            int now = 0;
            int highest = 0;
            sqlite3_db_status(db.Handle(), SQLITE_DBSTATUS_CACHE_WRITE, &now, &highest, 1);
            sqlite3_trace_v2(db.Handle(), SQLITE_TRACE_PROFILE, count_statement, &cost);
        }
        std::string error;
        EXPECT_TRUE(format->UpdateNode(note, kNoteWriteFields, false, &error)) << error;
        EXPECT_EQ(format->Save(path, sqltest::walk_all(doc)), kSaveOk);
        if (round == 1) {
            sqlite3_trace_v2(db.Handle(), 0, nullptr, nullptr);
            int written = 0;
            int highest = 0;
            sqlite3_db_status(db.Handle(), SQLITE_DBSTATUS_CACHE_WRITE, &written, &highest, 0);
            cost.pages = written;
            cost.bytes = written * page_size;
            cost.growth = (pragma_value(db, "PRAGMA page_count") - size_before) * page_size;
        }
    }
    return cost;
}

std::string number_of_columns(const std::string& path, const std::string& table) {
    return cli(path, "SELECT count(*) FROM pragma_table_info('" + table + "')");
}

// SQL that makes |count| statements from |pattern| with "#" standing for
// 0, 1, 2, ...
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

// A hostile file made from the clean one at |clean|, into |path|; the sqlite3
// program's output (empty when all went well).
using Maker = std::function<std::string(const std::string& clean, const std::string& path)>;

Maker with_sql(const std::string& sql) {
    return [sql](const std::string& clean, const std::string& path) {
        std::filesystem::copy_file(clean, path);
        return cli(path, sql);
    };
}

// The clean document rewritten into a new file made with |pragmas| first
// (what only a new file takes, such as its text encoding).
Maker rewritten(const std::string& pragmas) {
    return [pragmas](const std::string& clean, const std::string& path) {
        return qbtest::run_command("(echo \"" + pragmas + "\"; sqlite3 '" + clean +
                                   "' .dump) | sqlite3 -batch '" + path + "'");
    };
}

struct HostileCase {
    const char* label;
    Maker make;
    const char* refused;  // the reason logged, or null: it loads
};

std::vector<HostileCase> hostile_cases() {
    // Extra columns of notes up to SQLite's column limit of a document
    // connection (100), each with a default of the most bytes allowed.
    const Maker many_columns = [](const std::string& clean, const std::string& path) {
        std::filesystem::copy_file(clean, path);
        const int have = std::stoi(number_of_columns(path, "notes"));
        return cli(path, repeated("ALTER TABLE notes ADD COLUMN later# TEXT DEFAULT '" +
                                      std::string(62, 'd') + "';",
                                  100 - have));
    };
    // Made through the schema table itself, all on one root page: a file of
    // a few megabytes (CREATE TABLE 50,000 times takes the sqlite3 program
    // minutes).
    const Maker fifty_thousand_tables = with_sql(
        "CREATE TABLE base (a, b, c); PRAGMA writable_schema=ON; WITH RECURSIVE c(i) AS "
        "(SELECT 0 UNION ALL SELECT i+1 FROM c WHERE i < 49999) INSERT INTO sqlite_master "
        "SELECT 'table', 't' || i, 't' || i, (SELECT rootpage FROM sqlite_master WHERE "
        "name='base'), 'CREATE TABLE t' || i || ' (a, b, c)' FROM c");
    return {
        {"a page cache of a million pages in the header",
         with_sql("PRAGMA default_cache_size=1000000"), nullptr},
        {"an index on the notes' text", with_sql("CREATE INDEX t ON notes (note_text)"),
         "index \"t\" is an index on \"notes\" the format does not make"},
        {"200 indexes on the notes' text",
         with_sql(repeated("CREATE INDEX i# ON notes (note_text);", 200)),
         "index \"i0\" is an index on \"notes\" the format does not make"},
        {"another index on a table of the format's",
         with_sql("CREATE INDEX [IDX_NOTES_TREE_2] ON notes_tree (note_pid)"),
         "index \"IDX_NOTES_TREE_2\" is an index on \"notes_tree\" the format does not make"},
        {"planner statistics", with_sql("ANALYZE"),
         "the schema holds planner statistics (sqlite_stat1)"},
        {"crafted planner statistics",
         with_sql("ANALYZE; DELETE FROM sqlite_stat1; INSERT INTO sqlite_stat1 VALUES "
                  "('formatting', NULL, '1'), ('formatting', 'IDX_FORMATTING', '1000000 "
                  "1000000'), ('notes', 'sqlite_autoindex_notes_1', '1000000 1000000 "
                  "unordered')"),
         "the schema holds planner statistics (sqlite_stat1)"},
        {"sample statistics",
         with_sql("CREATE TABLE s4 (tbl, idx, neq, nlt, ndlt, sample); PRAGMA "
                  "writable_schema=ON; UPDATE sqlite_master SET name='sqlite_stat4', "
                  "tbl_name='sqlite_stat4', sql='CREATE TABLE sqlite_stat4(tbl,idx,neq,nlt,ndlt,"
                  "sample)' WHERE name='s4'"),
         "the schema holds planner statistics (sqlite_stat4)"},
        {"50,000 tables", fifty_thousand_tables, "the schema holds more than 1024 objects"},
        {"a schema of more than 256 KiB",
         with_sql(repeated("CREATE TABLE w# (" + repeated("c#_with_a_long_name TEXT, ", 90) + "z);",
                           120)),
         "the schema takes"},
        {"a column with a long default",
         with_sql("ALTER TABLE notes ADD COLUMN later TEXT DEFAULT '" + std::string(100, 'x') +
                  "'"),
         "\"notes\".\"later\" has a default of more than 64 bytes"},
        {"500 tables", with_sql("BEGIN;" + repeated("CREATE TABLE t# (a, b, c);", 500) + "COMMIT"),
         nullptr},
        {"a table of its own with 100 indexes",
         with_sql("CREATE TABLE mine (a, b); " + repeated("CREATE INDEX m# ON mine (a, b);", 100)),
         nullptr},
        {"notes with columns up to the limit, each with a default", many_columns, nullptr},
        {"pages of 512 bytes", with_sql("PRAGMA page_size=512; VACUUM"), nullptr},
        {"pages of 1024 bytes", with_sql("PRAGMA page_size=1024; VACUUM"), nullptr},
        {"pages of 8192 bytes", with_sql("PRAGMA page_size=8192; VACUUM"), nullptr},
        {"pages of 16384 bytes", with_sql("PRAGMA page_size=16384; VACUUM"),
         "the file's pages are of 16384 bytes, more than 8192"},
        {"pages of 65536 bytes", with_sql("PRAGMA page_size=65536; VACUUM"),
         "the file's pages are of 65536 bytes, more than 8192"},
        {"text in UTF-16", rewritten("PRAGMA encoding='UTF-16be';"), nullptr},
        {"auto-vacuum", with_sql("PRAGMA auto_vacuum=FULL; VACUUM"), nullptr},
    };
}

// A long write (a note of 200 kB: overflow pages) and a short one (1 kB).
constexpr size_t kWriteSizes[] = {200000, 1000};

TEST(HostileSchemas, EachIsRefusedOrCostsANoteWriteAtMostTwiceTheCleanDocuments) {
    sqltest::register_format();
    TempDir dir;
    const std::string clean = dir.File("clean.qbdb");
    make_clean(clean);
    std::map<size_t, WriteCost> base;
    for (size_t bytes : kWriteSizes) {
        const std::string copy = dir.File("clean" + std::to_string(bytes) + ".qbdb");
        std::filesystem::copy_file(clean, copy);
        base[bytes] = measure_write(copy, bytes);
        ASSERT_GT(base[bytes].statements, 0);
        ASSERT_GT(base[bytes].pages, 0);
    }
    {
        // What the header's cache size does to a connection that sets none:
        // it keeps every page it read.
        const std::string path = dir.File("header.qbdb");
        ASSERT_EQ(hostile_cases()[0].make(clean, path), "");
        CppSQLite3DB db;
        CppSQLite3Exception err;
        ASSERT_TRUE(db.Open(path.c_str(), &err) && harden_document_connection(db, &err))
            << err.Message();
        EXPECT_GT(db.ExecuteScalar("SELECT sum(length(note_text)) FROM notes", &err),
                  kLongNotes * static_cast<int>(kLongNoteBytes));
        EXPECT_GT(document_connection_memory(db), int64_t{kLongNotes} * kLongNoteBytes);
    }
    int n = 0;
    for (const HostileCase& c : hostile_cases()) {
        SCOPED_TRACE(c.label);
        const std::string path = dir.File("hostile" + std::to_string(++n) + ".qbdb");
        ASSERT_EQ(c.make(clean, path), "");
        if (c.refused != nullptr) {
            NoteDocument doc;
            qbtest::LogCapture log(2);
            EXPECT_EQ(sqltest::load(doc, path, true, sqltest::kNoDeadline), kLoadNotDocument);
            EXPECT_TRUE(log.Contains(std::string("refused, ") + c.refused)) << log.Text();
            continue;
        }
        {
            // Every note read: the connection holds the cache the format
            // sets, whatever the header asks, beside a small schema.
            NoteDocument doc;
            ASSERT_EQ(sqltest::load(doc, path, false, sqltest::kNoDeadline), kLoadOk);
            doc.LoadAllNodes();
            const int64_t held = document_connection_memory(sqltest::format_of(doc)->Database());
            EXPECT_GT(held, kDocumentCacheKiB * 1024 / 2);
            EXPECT_LT(held, kDocumentCacheKiB * 1024 + 1024 * 1024);
        }
        for (size_t bytes : kWriteSizes) {
            SCOPED_TRACE(bytes);
            const std::string copy = path + std::to_string(bytes) + ".qbdb";
            std::filesystem::copy_file(path, copy);
            const WriteCost cost = measure_write(copy, bytes);
            const WriteCost& clean_cost = base[bytes];
            std::printf(
                "%-60s %7zu B: %3d statements, %7lld steps, %4lld pages, %8lld bytes, "
                "grew %lld\n",
                c.label, bytes, cost.statements, static_cast<long long>(cost.steps),
                static_cast<long long>(cost.pages), static_cast<long long>(cost.bytes),
                static_cast<long long>(cost.growth));
            EXPECT_EQ(cost.statements, clean_cost.statements);
            EXPECT_LE(cost.steps, 2 * clean_cost.steps);
            // Pages of another size count by their bytes: the clean
            // document's pages they make up.
            EXPECT_LE(cost.bytes, 2 * clean_cost.bytes);
            EXPECT_LE(cost.growth, std::max<int64_t>(2 * clean_cost.growth, 64 * 1024));
        }
    }
    std::printf("%-60s %7zu B: %3d statements, %7lld steps, %4lld pages, %8lld bytes\n", "clean",
                kWriteSizes[0], base[kWriteSizes[0]].statements,
                static_cast<long long>(base[kWriteSizes[0]].steps),
                static_cast<long long>(base[kWriteSizes[0]].pages),
                static_cast<long long>(base[kWriteSizes[0]].bytes));
    std::printf("%-60s %7zu B: %3d statements, %7lld steps, %4lld pages, %8lld bytes\n", "clean",
                kWriteSizes[1], base[kWriteSizes[1]].statements,
                static_cast<long long>(base[kWriteSizes[1]].steps),
                static_cast<long long>(base[kWriteSizes[1]].pages),
                static_cast<long long>(base[kWriteSizes[1]].bytes));
}

// Every statement the format prepares over a sample of every kind of
// content: its load, every note fetched whole and written whole, the
// attachment fetch, the whole-file questions and a save. The texts, with
// their parameters unbound.
std::set<std::string> format_statements(const std::string& path) {
    std::set<std::string> statements;
    const auto collect = [](unsigned mask, void* context, void* statement, void*) {
        if (mask == SQLITE_TRACE_STMT) {
            const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
            static_cast<std::set<std::string>*>(context)->insert(sql ? sql : "");
        }
        return 0;
    };
    FormatIO_Sqlite::SetTraceCallback(collect, &statements);
    {
        NoteDocument doc;
        EXPECT_EQ(sqltest::load(doc, path, false), kLoadOk);
        FormatIO_Sqlite* format = sqltest::format_of(doc);
        doc.LoadAllNodes();
        for (NoteNode& note : doc.notes) {
            std::string error;
            EXPECT_TRUE(format->UpdateNode(note, kFieldAll, false, &error)) << error;
            format->HasNote(note);
            format->HasAttachments(note);
            if (!note.attachments.empty()) {
                format->FetchNodeAttachment(note, 0);
            }
            std::vector<std::string> ids;
            format->GetReverseLinks(note.id, ids);
        }
        std::map<std::string, int> colors;
        format->FetchUsedColors(colors);
        format->NeedsHashUpdate();
        EXPECT_EQ(format->Save(path, sqltest::walk_all(doc)), kSaveOk);
    }
    FormatIO_Sqlite::SetTraceCallback(nullptr, nullptr);
    return statements;
}

// The query plan of each statement on |path|, opened as the format opens a
// document (hardened, limited, its own cache).
std::map<std::string, std::string> query_plans(const std::string& path,
                                               const std::set<std::string>& statements) {
    std::map<std::string, std::string> plans;
    CppSQLite3DB db;
    CppSQLite3Exception err;
    EXPECT_TRUE(db.Open(path.c_str(), &err) && harden_document_connection(db, &err) &&
                limit_document_connection(db, DocumentLoadLimits::kMinSqlValueBytes, &err) &&
                size_document_cache(db, &err))
        << err.Message();
    for (const std::string& sql : statements) {
        CppSQLite3Exception failed;
        CppSQLite3Query q = db.ExecuteQuery(("EXPLAIN QUERY PLAN " + sql).c_str(), &failed);
        std::string& plan = plans[sql];
        for (; !q.Eof(); q.NextRow(&failed)) {
            plan += std::string(q.GetString(3, "")) + "; ";
        }
        if (failed.Code() != 0) {
            plan += std::string("error: ") + failed.Message();
        }
    }
    return plans;
}

TEST(HostileSchemas, TheFormatsStatementsKeepTheirPlans) {
    sqltest::register_format();
    TempDir dir;
    NoteDocument sample;
    sqltest::make_sample(sample);
    const std::string clean = dir.File("clean.qbdb");
    ASSERT_EQ(sqltest::export_document(sample, clean), kSaveOk);
    const std::string traced = dir.File("traced.qbdb");
    std::filesystem::copy_file(clean, traced);
    const std::set<std::string> statements = format_statements(traced);
    ASSERT_GT(statements.size(), 50u);
    const std::map<std::string, std::string> expected = query_plans(clean, statements);
    const std::string fetch_formatting =
        "SELECT note_offset, fmt_tag, fmt_color, fmt_font, fmt_value FROM formatting WHERE "
        "note_id=?";
    ASSERT_EQ(expected.count(fetch_formatting), 1u);
    EXPECT_NE(expected.at(fetch_formatting).find("USING INDEX IDX_FORMATTING"), std::string::npos)
        << expected.at(fetch_formatting);

    // Every file the load takes plans every statement as the clean one.
    int n = 0;
    for (const HostileCase& c : hostile_cases()) {
        if (c.refused != nullptr) {
            continue;
        }
        SCOPED_TRACE(c.label);
        const std::string path = dir.File("taken" + std::to_string(++n) + ".qbdb");
        ASSERT_EQ(c.make(clean, path), "");
        const std::map<std::string, std::string> plans = query_plans(path, statements);
        for (const auto& [sql, plan] : expected) {
            EXPECT_EQ(plans.at(sql), plan) << sql;
        }
    }

    // Crafted statistics would change them (a scan of every note's
    // formatting for one note's): the load refuses such a file (above).
    const std::string crafted = dir.File("crafted.qbdb");
    const std::vector<HostileCase> cases = hostile_cases();
    const auto statistics = std::find_if(cases.begin(), cases.end(), [](const HostileCase& c) {
        return std::string(c.label) == "crafted planner statistics";
    });
    ASSERT_NE(statistics, cases.end());
    ASSERT_EQ(statistics->make(clean, crafted), "");
    const std::map<std::string, std::string> changed = query_plans(crafted, statements);
    EXPECT_EQ(changed.at(fetch_formatting), "SCAN formatting; ");
    NoteDocument doc;
    EXPECT_EQ(sqltest::load(doc, crafted), kLoadNotDocument);
}

}  // namespace
