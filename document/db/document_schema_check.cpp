#include "document/db/document_schema_check.h"

#include <strings.h>

#include <cctype>
#include <cstddef>
#include <string>

#include "document/db/sql_bound.h"

namespace {

// Every name the format reads or writes as a table: the current layout, the
// table an old layout upgrades from, and SQLite's own table that
// AUTOINCREMENT writes.
constexpr const char* kDocumentTables[] = {
    "options",
    "notes",
    "notes_tree",
    "images",
    "attachments",
    "formatting",
    "tags",
    "tags_notes",
    "links",
    "bookmarks",
    "tasks",
    "custom_properties",
    "icons",
    "anchors",
    "deletions",
    "deletions_attachments",
    "custo_properties",
    "sqlite_sequence",
};

bool is_document_table(const std::string& name) {
    for (const char* table : kDocumentTables) {
        // SQLite compares names ignoring ASCII case.
        if (strcasecmp(table, name.c_str()) == 0) {
            return true;
        }
    }
    return false;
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
    // The stored statements: their text, not the type and name columns,
    // makes the object.
    {
        BoundQuery q(db, "SELECT type, name, sql FROM sqlite_master", {}, &own);
        while (!q.Eof() && reason.empty()) {
            const CppSQLite3Query& row = q.Row();
            const std::string type = column_text(row, 0);
            const std::string name = column_text(row, 1);
            const std::string kind = create_statement_kind(column_text(row, 2));
            if (strcasecmp(type.c_str(), "view") == 0 || strcasecmp(type.c_str(), "trigger") == 0 ||
                kind == "view" || kind == "trigger") {
                reason = "the schema holds a view or trigger (" + name + ")";
            } else if (is_document_table(name) && !kind.empty() && kind != "table") {
                reason = "\"" + name + "\" is no plain table (" + kind + ")";
            }
            q.Next(&own);
        }
    }
    // The objects SQLite built under the format's names must be plain
    // tables.
    if (reason.empty() && own.Code() == 0) {
        BoundQuery q(db, "SELECT name, type FROM pragma_table_list WHERE schema='main'", {}, &own);
        while (!q.Eof() && reason.empty()) {
            const std::string name = column_text(q.Row(), 0);
            const std::string type = column_text(q.Row(), 1);
            if (type == "view") {
                reason = "the schema holds a view (" + name + ")";
            } else if (is_document_table(name) && type != "table") {
                reason = "\"" + name + "\" is a " + type + " table";
            }
            q.Next(&own);
        }
    }
    // Each column stored as written, none computed on reading.
    for (const char* table : kDocumentTables) {
        if (!reason.empty() || own.Code() != 0) {
            break;
        }
        BoundQuery q(db, "SELECT name FROM pragma_table_xinfo(?) WHERE hidden NOT IN (0, 1)",
                     {table}, &own);
        if (!q.Eof()) {
            reason = std::string("\"") + table + "\" has a generated column (" +
                     column_text(q.Row(), 0) + ")";
        }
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
