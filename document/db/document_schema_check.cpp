#include "document/db/document_schema_check.h"

#include <sqlite3.h>
#include <strings.h>

#include <cassert>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "document/db/schema_statement.h"
#include "document/db/sql_bound.h"
#include "document/db/sqlite_document_schema.h"

namespace {

// What a stored schema may hold: the format's own is about forty objects in
// five kilobytes of statements; a later layout may add some, a hostile file
// thousands. SQLite holds the schema in memory for as long as the document
// is open, several times its statements' size.
constexpr size_t kMaxSchemaObjects = 1024;
constexpr size_t kMaxSchemaBytes = 256 * 1024;
// A column the format does not make may have a default of at most this many
// bytes as written: every row a format statement writes (a note's row on
// every change of it) carries the default, which costs what no row asked.
constexpr size_t kMaxExtraDefaultBytes = 64;
// The largest page SQLite ever chooses by itself (SQLITE_MAX_DEFAULT_PAGE_SIZE):
// a larger one was set on purpose, and every write of a page writes all of it
// (a short note's change, a handful of pages, then writes several times the
// bytes it does on the format's pages).
constexpr int64_t kMaxPageSize = 8192;
// SQLite's planner statistics (ANALYZE's tables) are named so.
constexpr char kStatisticsPrefix[] = "sqlite_stat";

// Names compare as SQLite compares them: ignoring ASCII case.
struct NameLess {
    bool operator()(const std::string& a, const std::string& b) const {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    }
};

bool same_name(const std::string& a, const std::string& b) {
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

std::string quoted(const std::string& name) {
    return "\"" + printable_schema_name(name) + "\"";
}

// What the format makes, read from its own statements by the same parser.
struct FormatLayout {
    std::map<std::string, TableDefinition, NameLess> tables;
    std::map<std::string, IndexDefinition, NameLess> indexes;
};

const FormatLayout& format_layout() {
    static const FormatLayout kLayout = [] {
        FormatLayout made;
        std::string found;
        for (const char* sql : kSchemaTableSql) {
            TableDefinition table;
            const bool parsed = parse_schema_table(sql, table, found);
            (void)parsed;
            assert(parsed);
            made.tables[table.name] = table;
        }
        // Older layouts: notes with the column is_task, and the custom
        // properties under the name the last upgrade step takes them from.
        ColumnDefinition is_task;
        is_task.name = "is_task";
        is_task.type = "BOOLEAN";
        made.tables["notes"].columns.push_back(is_task);
        TableDefinition old_properties = made.tables["custom_properties"];
        old_properties.name = "custo_properties";
        made.tables[old_properties.name] = old_properties;
        for (const char* sql : kSchemaIndexSql) {
            IndexDefinition index;
            const bool parsed = parse_schema_index(sql, index, found);
            (void)parsed;
            assert(parsed);
            made.indexes[index.name] = index;
        }
        return made;
    }();
    return kLayout;
}

const TableDefinition* format_table(const std::string& name) {
    const FormatLayout& layout = format_layout();
    auto it = layout.tables.find(name);
    return it == layout.tables.end() ? nullptr : &it->second;
}

const ColumnDefinition* find_column(const TableDefinition& table, const std::string& name) {
    for (const ColumnDefinition& column : table.columns) {
        if (same_name(column.name, name)) {
            return &column;
        }
    }
    return nullptr;
}

// The old custom properties layout said UNIQUE somewhere; the load rebuilds
// the table in the current layout (FixCustomPropertiesTable).
bool allows_old_unique(const std::string& table) {
    return same_name(table, "custom_properties") || same_name(table, "custo_properties");
}

// A stored format table against the format's: "" when it matches.
std::string compare_format_table(const TableDefinition& stored, const TableDefinition& expected) {
    const std::string table = quoted(stored.name);
    if (!stored.primary_keys.empty()) {
        return table + " has a table-level primary key the format does not make";
    }
    if (!stored.unique_keys.empty() && !allows_old_unique(stored.name)) {
        return table + " has a table-level UNIQUE the format does not make";
    }
    for (const ColumnDefinition& column : stored.columns) {
        const std::string name = table + "." + quoted(column.name);
        const ColumnDefinition* own = find_column(expected, column.name);
        if (!own) {
            if (column.primary_key || column.unique) {
                return name + " is a key the format does not make";
            }
            if (column.has_default && column.default_value.size() > kMaxExtraDefaultBytes) {
                return name + " has a default of more than " +
                       std::to_string(kMaxExtraDefaultBytes) + " bytes";
            }
            continue;
        }
        if (column.primary_key != own->primary_key || column.not_null != own->not_null ||
            (column.unique != own->unique && !(column.unique && allows_old_unique(stored.name)))) {
            return name + " has other constraints than the format's";
        }
        if (column.has_default != own->has_default || column.default_value != own->default_value) {
            return name + " has another default than the format's";
        }
    }
    return std::string();
}

// A stored index (with its statement) against what the format allows.
std::string compare_index(const IndexDefinition& stored) {
    const std::string index = "index " + quoted(stored.name);
    const FormatLayout& layout = format_layout();
    auto own = layout.indexes.find(stored.name);
    if (own != layout.indexes.end()) {
        const IndexDefinition& expected = own->second;
        if (!same_name(stored.table, expected.table) || stored.unique ||
            stored.columns.size() != 1 || !same_name(stored.columns[0], expected.columns[0])) {
            return index + " is not the format's index of that name";
        }
        return std::string();
    }
    if (stored.unique && format_table(stored.table)) {
        return index + " is a UNIQUE index the format does not make";
    }
    // Every write of the table keeps every index of it up to date: one the
    // format does not make costs each write what no row asked for.
    if (format_table(stored.table)) {
        return index + " is an index on " + quoted(stored.table) + " the format does not make";
    }
    return std::string();
}

struct SchemaRow {
    std::string type;
    std::string name;
    std::string sql;
    bool has_sql = false;
};

// The rows of the schema, read once; one past kMaxSchemaObjects at most.
bool read_schema(CppSQLite3DB& db, std::vector<SchemaRow>& rows, CppSQLite3Exception* err) {
    BoundQuery q(db, "SELECT type, name, sql FROM sqlite_master", {}, err);
    while (!q.Eof() && rows.size() <= kMaxSchemaObjects) {
        SchemaRow row;
        row.type = column_text(q.Row(), 0);
        row.name = column_text(q.Row(), 1);
        row.has_sql = !q.Row().FieldIsNull(2);
        // As SQLite reads it: up to the first zero byte.
        row.sql = column_text(q.Row(), 2);
        rows.push_back(std::move(row));
        q.Next(err);
    }
    return err->Code() == 0;
}

// The schema's size against the bounds above: "" when it is within them.
std::string check_schema_size(const std::vector<SchemaRow>& rows) {
    if (rows.size() > kMaxSchemaObjects) {
        return "the schema holds more than " + std::to_string(kMaxSchemaObjects) + " objects";
    }
    size_t bytes = 0;
    for (const SchemaRow& row : rows) {
        bytes += row.name.size() + row.sql.size();
    }
    if (bytes > kMaxSchemaBytes) {
        return "the schema takes " + std::to_string(bytes) + " bytes, more than " +
               std::to_string(kMaxSchemaBytes);
    }
    return std::string();
}

// One schema row by its statement; plain tables go to `tables`.
std::string check_row(const SchemaRow& row, std::vector<TableDefinition>& tables) {
    const std::string kind = create_statement_kind(row.sql);
    const std::string name = quoted(row.name);
    if (same_name(row.type, "view") || same_name(row.type, "trigger") || kind == "view" ||
        kind == "trigger") {
        return "the schema holds a view or trigger (" + printable_schema_name(row.name) + ")";
    }
    // The planner reads them at the schema's load: a file's own statistics
    // would choose how the format's statements run (a scan of a whole table
    // for a note's rows). The format makes none.
    if (strncasecmp(row.name.c_str(), kStatisticsPrefix, sizeof kStatisticsPrefix - 1) == 0) {
        return "the schema holds planner statistics (" + printable_schema_name(row.name) + ")";
    }
    std::string found;
    if (same_name(row.type, "table")) {
        TableDefinition table;
        if (!parse_schema_table(row.sql, table, found)) {
            return name + " has " + found;
        }
        if (!same_name(table.name, row.name)) {
            return name + " is stored under another name";
        }
        if (const TableDefinition* own = format_table(table.name)) {
            const std::string mismatch = compare_format_table(table, *own);
            if (!mismatch.empty()) {
                return mismatch;
            }
        }
        tables.push_back(std::move(table));
        return std::string();
    }
    if (same_name(row.type, "index")) {
        if (!row.has_sql) {
            return std::string();  // made by a constraint; its table's check covers it
        }
        IndexDefinition index;
        if (!parse_schema_index(row.sql, index, found)) {
            return "index " + name + " is " + found;
        }
        if (!same_name(index.name, row.name)) {
            return "index " + name + " is stored under another name";
        }
        return compare_index(index);
    }
    return "the schema holds an object of the kind " + quoted(row.type);
}

// The key columns of a table as parsed: column-level and table-level.
bool is_key_column(const TableDefinition& table, const ColumnDefinition& column) {
    if (column.primary_key) {
        return true;
    }
    for (const std::vector<std::string>& key : table.primary_keys) {
        for (const std::string& name : key) {
            if (same_name(name, column.name)) {
                return true;
            }
        }
    }
    return false;
}

// What SQLite built for one table, against its statement as parsed and, for
// the format's tables, the format's column types.
std::string check_built_table(CppSQLite3DB& db, const TableDefinition& table,
                              CppSQLite3Exception* err) {
    const std::string name = quoted(table.name);
    const TableDefinition* own = format_table(table.name);
    size_t count = 0;
    {
        BoundQuery q(db,
                     "SELECT name, type, \"notnull\", dflt_value IS NOT NULL, pk, hidden FROM "
                     "pragma_table_xinfo(?)",
                     {table.name}, err);
        for (; !q.Eof(); q.Next(err), ++count) {
            const CppSQLite3Query& row = q.Row();
            const std::string column = column_text(row, 0);
            const std::string type = column_text(row, 1);
            if (row.GetInt(5, 0) != 0) {
                return name + " has a generated column (" + printable_schema_name(column) + ")";
            }
            if (count >= table.columns.size()) {
                return name + " has more columns than its statement";
            }
            const ColumnDefinition& parsed = table.columns[count];
            if (!same_name(parsed.name, column) || (row.GetInt(2, 0) != 0) != parsed.not_null ||
                (row.GetInt(3, 0) != 0) != parsed.has_default ||
                (row.GetInt(4, 0) != 0) != is_key_column(table, parsed)) {
                return name + "." + quoted(column) + " differs from its statement";
            }
            const ColumnDefinition* expected = own ? find_column(*own, column) : nullptr;
            if (expected && column_affinity(type) != column_affinity(expected->type)) {
                return name + "." + quoted(column) + " has another type than the format's";
            }
            const char* collation = nullptr;
            if (sqlite3_table_column_metadata(db.Handle(), "main", table.name.c_str(),
                                              column.c_str(), nullptr, &collation, nullptr, nullptr,
                                              nullptr) != SQLITE_OK ||
                !collation || strcasecmp(collation, "BINARY") != 0) {
                return name + "." + quoted(column) + " has a collation";
            }
        }
    }
    if (err->Code() != 0) {
        return std::string();
    }
    if (count != table.columns.size()) {
        return name + " has fewer columns than its statement";
    }
    {
        BoundQuery q(db, "SELECT count(*) FROM pragma_foreign_key_list(?)", {table.name}, err);
        if (!q.Eof() && q.Row().GetInt(0, 0) != 0) {
            return name + " has a foreign key";
        }
    }
    std::vector<std::string> indexes;
    {
        BoundQuery q(db, "SELECT name, partial FROM pragma_index_list(?)", {table.name}, err);
        for (; !q.Eof(); q.Next(err)) {
            const std::string index = column_text(q.Row(), 0);
            if (q.Row().GetInt(1, 0) != 0) {
                return "index " + quoted(index) + " is a partial index";
            }
            indexes.push_back(index);
        }
    }
    for (const std::string& index : indexes) {
        BoundQuery q(db, "SELECT cid, coll FROM pragma_index_xinfo(?) WHERE key", {index}, err);
        for (; !q.Eof(); q.Next(err)) {
            if (q.Row().GetInt(0, 0) == -2) {
                return "index " + quoted(index) + " is an index on an expression";
            }
            if (strcasecmp(column_text(q.Row(), 1).c_str(), "BINARY") != 0) {
                return "index " + quoted(index) + " has a collation";
            }
        }
    }
    return std::string();
}

// The objects SQLite built under the format's names must be plain tables,
// and none may be a view.
std::string check_table_list(CppSQLite3DB& db, CppSQLite3Exception* err) {
    BoundQuery q(db, "SELECT name, type FROM pragma_table_list WHERE schema='main'", {}, err);
    for (; !q.Eof(); q.Next(err)) {
        const std::string name = column_text(q.Row(), 0);
        const std::string type = column_text(q.Row(), 1);
        if (type == "view") {
            return "the schema holds a view (" + printable_schema_name(name) + ")";
        }
        if (type != "table") {
            return quoted(name) + " is a " + type + " table";
        }
    }
    return std::string();
}

// SQLite's white space: space, tab, new line, form feed, carriage return.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Skips white space and comments from `at`.
size_t skip_blank(const std::string& sql, size_t at) {
    while (at < sql.size()) {
        if (is_space(sql[at])) {
            ++at;
        } else if (sql.compare(at, 2, "--") == 0) {
            const size_t end = sql.find('\n', at);
            at = end == std::string::npos ? sql.size() : end + 1;
        } else if (sql.compare(at, 2, "/*") == 0) {
            const size_t end = sql.find("*/", at + 2);
            at = end == std::string::npos ? sql.size() : end + 2;
        } else {
            break;
        }
    }
    return at;
}

// The next word (letters, digits, "_") from `at`, in lower case; `at` moves
// past it.
std::string next_word(const std::string& sql, size_t& at) {
    at = skip_blank(sql, at);
    std::string word;
    while (at < sql.size() &&
           (std::isalnum(static_cast<unsigned char>(sql[at])) != 0 || sql[at] == '_')) {
        word += static_cast<char>(std::tolower(static_cast<unsigned char>(sql[at])));
        ++at;
    }
    return word;
}

}  // namespace

std::string create_statement_kind(const std::string& sql) {
    size_t at = 0;
    if (next_word(sql, at) != "create") {
        return std::string();
    }
    std::string word = next_word(sql, at);
    if (word == "temp" || word == "temporary") {
        word = next_word(sql, at);
    }
    if (word == "unique") {
        word = next_word(sql, at);
    }
    return word;
}

bool check_document_schema(CppSQLite3DB& db, std::string& reason, CppSQLite3Exception* err) {
    reason.clear();
    CppSQLite3Exception own;
    const int64_t page_size = db.ExecuteScalar("PRAGMA page_size", &own);
    if (own.Code() == 0 && page_size > kMaxPageSize) {
        reason = "the file's pages are of " + std::to_string(page_size) + " bytes, more than " +
                 std::to_string(kMaxPageSize);
        return false;
    }
    // The stored statements: their text, not the type and name columns,
    // makes the object.
    std::vector<SchemaRow> rows;
    std::vector<TableDefinition> tables;
    if (read_schema(db, rows, &own)) {
        reason = check_schema_size(rows);
        for (size_t i = 0; reason.empty() && i < rows.size(); ++i) {
            reason = check_row(rows[i], tables);
        }
    }
    if (reason.empty() && own.Code() == 0) {
        reason = check_table_list(db, &own);
    }
    for (const TableDefinition& table : tables) {
        if (!reason.empty() || own.Code() != 0) {
            break;
        }
        reason = check_built_table(db, table, &own);
    }
    if (own.Code() != 0) {
        reason.clear();
        if (err) {
            err->Assign(own);
        }
        return false;
    }
    return reason.empty();
}
