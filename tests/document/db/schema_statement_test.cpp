// The stored CREATE statements read as SQLite reads them: the plain subset
// parses into its parts, everything else is refused and named, and no
// quoting or comment can hide a constraint or make one up.

#include "document/db/schema_statement.h"

#include <gtest/gtest.h>

#include <string>

#include "document/db/sqlite_document_schema.h"

namespace {

// Feeds SQL text to the table and index parsers and compares what they fill in: a definition for
// an accepted statement, a phrase naming the obstacle for a refused one. No database is opened, so
// costly expressions such as zeroblob(100000000) are only text to be refused. The format's own
// CREATE statements come first, then accepted and refused cases, and last the helpers that derive
// a column's affinity and make names printable. Refusal phrases are compared in full, so rewording
// one in the parser means changing the cases here. The tests share no state and can run in any
// order.
TEST(SchemaStatement, TheFormatsOwnStatementsParse) {
    std::string found;
    for (const char* sql : kSchemaTableSql) {
        // A new definition for each statement: columns left over from the one before could
        // otherwise satisfy the check that some were found.
        TableDefinition table;
        EXPECT_TRUE(parse_schema_table(sql, table, found)) << sql << ": " << found;
        EXPECT_FALSE(table.columns.empty()) << sql;
    }
    for (const char* sql : kSchemaIndexSql) {
        IndexDefinition index;
        EXPECT_TRUE(parse_schema_index(sql, index, found)) << sql << ": " << found;
        EXPECT_EQ(index.columns.size(), 1u) << sql;
    }
    TableDefinition attachments;
    ASSERT_TRUE(parse_schema_table(kSchemaTableSql[kTableAttachments], attachments, found));
    EXPECT_EQ(attachments.name, "attachments");
    // Asserted, not just expected, because the fixed positions 0 and 6 are read below. Inserting
    // or moving a column in the attachments table shifts them, and this test has to follow.
    ASSERT_EQ(attachments.columns.size(), 9u);
    const ColumnDefinition& id = attachments.columns[0];
    EXPECT_EQ(id.name, "att_id");
    EXPECT_EQ(id.type, "INTEGER");
    EXPECT_TRUE(id.primary_key && id.not_null && !id.unique && !id.has_default);
    const ColumnDefinition& size = attachments.columns[6];
    EXPECT_EQ(size.name, "att_size");
    EXPECT_TRUE(size.not_null && size.has_default);
    // The default is kept as the text of the SQL literal, so a number is compared as a string.
    EXPECT_EQ(size.default_value, "0");
    // The length in parentheses belongs to the type text, which is the form column_affinity is
    // given in its own test.
    EXPECT_EQ(attachments.columns[1].type, "VARCHAR(30)");
}

TEST(SchemaStatement, PlainTablesParseIntoTheirParts) {
    // Among these cases, a bare NULL after NOT NULL does not clear not_null ("a:n"), and a string
    // default keeps its outer and doubled quotes. Two table constraints may follow each other
    // without a comma, and one closing semicolon is accepted.
    const struct {
        const char* sql;
        const char* columns;  // name:flags (p key, n not null, u unique, d=default)
    } cases[] = {
        {"CREATE TABLE t (a)", "a:"},
        {"CREATE TABLE IF NOT EXISTS \"t\"(\"a b\" TEXT NOT NULL, [c] INT UNIQUE)", "a b:n c:u"},
        {"create table t(`x` integer primary key desc autoincrement, y default -1.5e3)",
         "x:p y:d=-1.5e3"},
        {"CREATE TABLE t(a DEFAULT 'it''s', b DEFAULT NULL, c DEFAULT x'00ff', d DEFAULT +7)",
         "a:d='it''s' b:d=NULL c:d=x'00ff' d:d=+7"},
        {"CREATE TABLE t(a VARCHAR ( 30 , 2 ) CONSTRAINT k NOT NULL NULL)", "a:n"},
        // Quoted names and comments are names and blanks, whatever they spell.
        {"CREATE TABLE t(\"CHECK (1)\" TEXT, [collate] INT, 'references' BLOB)",
         "CHECK (1): collate: references:"},
        {"CREATE TABLE t(a /* CHECK (a) */ TEXT, -- COLLATE NOCASE\n b)", "a: b:"},
        {"CREATE TABLE t(a, b, PRIMARY KEY (a, b) UNIQUE (b))", "a: b:"},
        {"CREATE TABLE t(a);", "a:"},
    };
    for (const auto& c : cases) {
        TableDefinition table;
        std::string found;
        ASSERT_TRUE(parse_schema_table(c.sql, table, found)) << c.sql << ": " << found;
        std::string columns;
        for (const ColumnDefinition& column : table.columns) {
            if (!columns.empty()) {
                columns += ' ';
            }
            // Flags are appended in the fixed order p, n, u, d, whatever order the SQL has them
            // in, so an expected string must use it too. For example, y with default -1.5e3 gives
            // "y:d=-1.5e3", and a column without constraints ends at its colon.
            columns += column.name + ":" + (column.primary_key ? "p" : "") +
                       (column.not_null ? "n" : "") + (column.unique ? "u" : "") +
                       (column.has_default ? "d=" + column.default_value : "");
        }
        EXPECT_EQ(columns, c.columns) << c.sql;
    }
    // Keys declared at table level set no flags on their columns: the loop above sees just "a: b:"
    // for this statement. They are stored as lists of column names, one list per constraint, and
    // need this separate check.
    TableDefinition keyed;
    std::string found;
    ASSERT_TRUE(
        parse_schema_table("CREATE TABLE t(a, b, PRIMARY KEY (a, b) UNIQUE (b))", keyed, found));
    ASSERT_EQ(keyed.primary_keys.size(), 1u);
    EXPECT_EQ(keyed.primary_keys[0].size(), 2u);
    ASSERT_EQ(keyed.unique_keys.size(), 1u);
    EXPECT_EQ(keyed.unique_keys[0][0], "b");
}

TEST(SchemaStatement, EverythingButThePlainSubsetIsRefusedAndNamed) {
    const struct {
        const char* sql;
        // Known constructs have a phrase of their own; other tokens are quoted as unexpected, and
        // text that ends too early, even empty text, is "cut short". The position matters: AS
        // after a column name means a generated column, while AS after the table name is just
        // unexpected. NOT DEFERRABLE counts as a foreign key although it starts like NOT NULL.
        const char* found;
    } cases[] = {
        {"CREATE TABLE t(a CHECK (length(hex(zeroblob(100000000))) > 0))", "a CHECK constraint"},
        {"CREATE TABLE t(a, CHECK (a > 0))", "a CHECK constraint"},
        {"CREATE TABLE t(a, CONSTRAINT c CHECK (a))", "a CHECK constraint"},
        {"CREATE TABLE t(a TEXT COLLATE NOCASE)", "a COLLATE clause"},
        {"CREATE TABLE t(a, UNIQUE (a COLLATE NOCASE))", "a COLLATE clause"},
        {"CREATE TABLE t(a REFERENCES u(b))", "a foreign key"},
        {"CREATE TABLE t(a, FOREIGN KEY (a) REFERENCES u(b))", "a foreign key"},
        {"CREATE TABLE t(a INT NOT DEFERRABLE)", "a foreign key"},
        {"CREATE TABLE t(a INT DEFERRABLE INITIALLY DEFERRED)", "a foreign key"},
        {"CREATE TABLE t(a DEFAULT (hex(zeroblob(100000000))))", "a computed default"},
        {"CREATE TABLE t(a DEFAULT CURRENT_TIMESTAMP)", "a computed default"},
        {"CREATE TABLE t(a DEFAULT -'x')", "a computed default"},
        {"CREATE TABLE t(a DEFAULT b)", "a computed default"},
        {"CREATE TABLE t(a, b AS (a * 2))", "a generated column"},
        {"CREATE TABLE t(a, b INT GENERATED ALWAYS AS (a) STORED)", "a generated column"},
        {"CREATE TABLE t(a UNIQUE ON CONFLICT REPLACE)", "an ON CONFLICT clause"},
        {"CREATE TABLE t(a PRIMARY KEY ON CONFLICT IGNORE)", "an ON CONFLICT clause"},
        {"CREATE TABLE t(a NOT NULL ON CONFLICT REPLACE)", "an ON CONFLICT clause"},
        {"CREATE TABLE t(a PRIMARY KEY) WITHOUT ROWID", "a table option"},
        {"CREATE TABLE t(a INT) STRICT", "a table option"},
        {"CREATE TABLE t(a, PRIMARY KEY (a + 1))", "a key on an expression"},
        {"CREATE TEMP TABLE t(a)", "a temporary table"},
        {"CREATE VIRTUAL TABLE t USING fts5(a)", "a virtual table"},
        {"CREATE TABLE main.t(a)", "a schema name"},
        {"CREATE TABLE t AS SELECT 1", "an unexpected \"AS\""},
        {"CREATE TABLE t(a) ; DROP TABLE t", "an unexpected \"DROP\""},
        {"CREATE TABLE t(a INT", "a statement cut short"},
        {"CREATE TABLE t(\"a)", "an unexpected \"\\x22a)\""},  // an unclosed quote
        {"CREATE TABLE t(a VARCHAR(30x))", "an unexpected \"30x\""},
        {"CREATE VIEW v AS SELECT 1", "an unexpected \"VIEW\""},
        {"SELECT 1", "an unexpected \"SELECT\""},
        {"", "a statement cut short"},
    };
    for (const auto& c : cases) {
        TableDefinition table;
        std::string found;
        EXPECT_FALSE(parse_schema_table(c.sql, table, found)) << c.sql;
        // The phrase is checked as well as the refusal, since a statement could be refused for the
        // wrong reason. An unclosed quote is reported with the rest of the text, its quote mark
        // escaped as \x22.
        EXPECT_EQ(found, c.found) << c.sql;
    }
}

TEST(SchemaStatement, IndexesOverPlainColumnsOnly) {
    IndexDefinition index;
    std::string found;
    // Brackets, double quotes and backticks are stripped from the names, and ASC or DESC is
    // accepted without leaving a trace in the column list.
    ASSERT_TRUE(parse_schema_index(
        "CREATE UNIQUE INDEX IF NOT EXISTS [i x] ON \"t\" (  a DESC, [b] ASC , `c`)", index, found))
        << found;
    EXPECT_EQ(index.name, "i x");
    EXPECT_EQ(index.table, "t");
    EXPECT_TRUE(index.unique);
    EXPECT_EQ(index.columns, (std::vector<std::string>{"a", "b", "c"}));

    const struct {
        const char* sql;
        const char* found;
    } refused[] = {
        {"CREATE INDEX i ON t(length(hex(zeroblob(100000000 + 0*length(a)))))",
         "an index on an expression"},
        {"CREATE INDEX i ON t(a + 1)", "an index on an expression"},
        {"CREATE INDEX i ON t(a, (b))", "an index on an expression"},
        {"CREATE INDEX i ON t('a')", "an index on an expression"},
        {"CREATE INDEX i ON t(a) WHERE length(hex(zeroblob(100000000))) > 0", "a partial index"},
        {"CREATE INDEX i ON t(a COLLATE NOCASE)", "a COLLATE clause"},
        {"CREATE INDEX main.i ON t(a)", "a schema name"},
        {"CREATE INDEX i ON t(a NULLS FIRST)", "an unexpected \"NULLS\""},
        {"CREATE INDEX i ON t(a", "a statement cut short"},
    };
    // The index filled above is passed again, so its contents mean nothing here; only the result
    // and the phrase are checked.
    for (const auto& c : refused) {
        EXPECT_FALSE(parse_schema_index(c.sql, index, found)) << c.sql;
        EXPECT_EQ(found, c.found) << c.sql;
    }
}

// Several types match more than one rule, which pins the order: CHARINT holds both CHAR and INT
// and is an integer, TEXTBLOB holds TEXT and BLOB and is text. An empty type gives blob, whereas
// an unrecognised one such as DATE falls through to numeric.
TEST(SchemaStatement, AffinityFollowsSqlitesRules) {
    const struct {
        const char* type;
        ColumnAffinity affinity;
    } cases[] = {
        {"INTEGER", ColumnAffinity::kInteger},
        {"BIGINT", ColumnAffinity::kInteger},
        {"FLOATING POINT", ColumnAffinity::kInteger},  // "INT" in POINT comes first
        {"VARCHAR(30)", ColumnAffinity::kText},
        {"text", ColumnAffinity::kText},
        {"CLOB", ColumnAffinity::kText},
        {"CHARINT", ColumnAffinity::kInteger},
        {"BLOB", ColumnAffinity::kBlob},
        {"", ColumnAffinity::kBlob},
        {"BLOB /* INT */ X", ColumnAffinity::kInteger},  // SQLite reads the comment too
        {"TEXTBLOB", ColumnAffinity::kText},
        {"REAL", ColumnAffinity::kReal},
        {"DOUBLE", ColumnAffinity::kReal},
        {"BOOLEAN", ColumnAffinity::kNumeric},
        {"DATE", ColumnAffinity::kNumeric},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(column_affinity(c.type), c.affinity) << c.type;
    }
}

TEST(SchemaStatement, NamesAreShownShortAndWithoutControlBytes) {
    EXPECT_EQ(printable_schema_name("notes"), "notes");
    // The backslash is escaped too, so a name that literally contains \x0a cannot be mistaken for
    // one with a newline.
    EXPECT_EQ(printable_schema_name("a\nb\"c\\"), "a\\x0ab\\x22c\\x5c");
    // The cut keeps 64 characters and adds the dots after them, so 100 characters come out as 67.
    EXPECT_EQ(printable_schema_name(std::string(100, 'x')), std::string(64, 'x') + "...");
}

}  // namespace
