#pragma once

// The SQLite access wrapper: every use of SQLite goes through these classes.
// Nothing throws; failures go to an optional CppSQLite3Exception holder.
#include "document/db/cpp_sqlite3_db.h"
#include "document/db/cpp_sqlite3_exception.h"
#include "document/db/cpp_sqlite3_query.h"
#include "document/db/cpp_sqlite3_statement.h"
#include "document/db/cpp_sqlite3_table.h"
#include "document/db/sql_blob_buffer.h"
#include "document/db/sql_text_buffer.h"
