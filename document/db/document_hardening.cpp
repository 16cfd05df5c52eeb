#include "document/db/document_hardening.h"

#include <sqlite3.h>

namespace {

int refuse_attach(void*, int action, const char*, const char*, const char*, const char*) {
    return action == SQLITE_ATTACH || action == SQLITE_DETACH ? SQLITE_DENY : SQLITE_OK;
}

bool set_flag(sqlite3* db, int option, int value, CppSQLite3Exception* err) {
    int now = -1;
    int rc = sqlite3_db_config(db, option, value, &now);
    if (rc != SQLITE_OK || now != value) {
        CppSQLite3Exception::Report(err, rc != SQLITE_OK ? rc : SQLITE_ERROR,
                                    "cannot harden the document connection");
        return false;
    }
    return true;
}

}  // namespace

bool harden_document_connection(CppSQLite3DB& db, CppSQLite3Exception* err) {
    sqlite3* handle = db.Handle();
    if (!handle) {
        CppSQLite3Exception::Report(err, CPPSQLITE_ERROR, "Database not open");
        return false;
    }
    if (!set_flag(handle, SQLITE_DBCONFIG_DEFENSIVE, 1, err) ||
        !set_flag(handle, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, err)) {
        return false;
    }
    int rc = sqlite3_set_authorizer(handle, refuse_attach, nullptr);
    if (rc != SQLITE_OK) {
        CppSQLite3Exception::Report(err, rc, sqlite3_errmsg(handle));
        return false;
    }
    return true;
}

bool is_document_connection_hardened(CppSQLite3DB& db) {
    int on = 0;
    return db.Handle() &&
           sqlite3_db_config(db.Handle(), SQLITE_DBCONFIG_DEFENSIVE, -1, &on) == SQLITE_OK &&
           on == 1;
}
