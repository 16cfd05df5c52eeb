#include "document/db/document_hardening.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <string>

#include "tests/support/test_support.h"

namespace {

using qbtest::TempDir;

TEST(DocumentHardening, RefusesAttachSchemaWritesAndUntrustedSchema) {
    TempDir dir;
    std::string path = dir.File("doc.qbdb");
    std::string other = dir.File("other.db");
    CppSQLite3DB db;
    CppSQLite3Exception err;
    ASSERT_TRUE(db.Open(path.c_str(), &err));
    EXPECT_FALSE(is_document_connection_hardened(db));
    ASSERT_TRUE(harden_document_connection(db, &err)) << err.Message();
    EXPECT_TRUE(is_document_connection_hardened(db));
    ASSERT_EQ(db.Execute("CREATE TABLE notes (id TEXT)", &err), 0) << err.Message();

    struct Case {
        std::string sql;
        int code;
    } refused[] = {
        {"ATTACH '" + other + "' AS other", SQLITE_AUTH},
        {"DETACH main", SQLITE_AUTH},
        // Defensive mode: the schema cannot be rewritten behind SQLite's back.
        {"PRAGMA writable_schema=ON; UPDATE sqlite_master SET sql = 'x'", SQLITE_ERROR},
    };
    for (const Case& c : refused) {
        CppSQLite3Exception e;
        EXPECT_EQ(db.Execute(c.sql.c_str(), &e), -1) << c.sql;
        EXPECT_EQ(e.Code(), c.code) << c.sql << ": " << e.Message();
    }
    EXPECT_FALSE(std::ifstream(other).good());
    EXPECT_EQ(db.ExecuteScalar("PRAGMA trusted_schema"), 0);
    EXPECT_EQ(db.ExecuteScalar("SELECT count(*) FROM sqlite_master WHERE sql = 'x'"), 0);

    CppSQLite3DB closed;
    CppSQLite3Exception closed_err;
    EXPECT_FALSE(harden_document_connection(closed, &closed_err));
    EXPECT_EQ(closed_err.Code(), CPPSQLITE_ERROR);
}

}  // namespace
