#pragma once

// The CREATE TABLE and CREATE INDEX statements stored in a document's schema,
// read as SQLite's tokenizer reads them (white space, comments and the four
// kinds of quotes), into the few parts that a plain table or index has.
//
// The grammar taken is the plain subset that the format's own statements
// use: columns with a type and the constraints PRIMARY KEY (with ASC, DESC
// and AUTOINCREMENT), NOT NULL, NULL, UNIQUE and DEFAULT with a literal (a
// number, a string, a blob or NULL), each optionally named by CONSTRAINT;
// table-level PRIMARY KEY and UNIQUE over plain columns; indexes over plain
// columns with ASC or DESC. Anything else is refused and named in `found`:
// a CHECK constraint, a COLLATE clause, a foreign key, a computed default,
// a generated column, an ON CONFLICT clause, a table option (WITHOUT ROWID,
// STRICT), an index term that is no plain column, a partial index, or text
// that is no such statement at all. A quoted name is a name whatever it
// spells, so no name can make a constraint appear or disappear.
//
// Nothing here runs SQL; the parts are compared with what the format makes
// (document_schema_check.h).

#include <string>
#include <vector>

struct ColumnDefinition {
    std::string name;  // unquoted
    // The declared type: its words joined by one space, then the size as
    // "(n)" or "(n,m)" ("VARCHAR(30)"). SQLite keeps the text as written,
    // comments included: a stored column's affinity is taken from SQLite's
    // own account of its type, not from this.
    std::string type;
    bool primary_key = false;
    bool not_null = false;
    bool unique = false;
    bool has_default = false;
    // The literal as written, sign included ("0", "-1", "'x'", "NULL").
    std::string default_value;
};

struct TableDefinition {
    std::string name;
    std::vector<ColumnDefinition> columns;
    // The column lists of table-level PRIMARY KEY and UNIQUE constraints.
    std::vector<std::vector<std::string>> primary_keys;
    std::vector<std::vector<std::string>> unique_keys;
};

struct IndexDefinition {
    std::string name;
    std::string table;
    bool unique = false;
    std::vector<std::string> columns;
};

// False with `found` set when `sql` is no plain CREATE TABLE statement.
bool parse_schema_table(const std::string& sql, TableDefinition& out, std::string& found);

// False with `found` set when `sql` is no plain CREATE INDEX statement.
bool parse_schema_index(const std::string& sql, IndexDefinition& out, std::string& found);

// A column's type affinity, by SQLite's rules over its declared type.
enum class ColumnAffinity { kInteger, kText, kBlob, kReal, kNumeric };
ColumnAffinity column_affinity(const std::string& declared_type);

// A name from a stored file as a log line may show it: at most 64 bytes,
// control bytes, quotes and backslashes written as \xNN.
std::string printable_schema_name(const std::string& name);
