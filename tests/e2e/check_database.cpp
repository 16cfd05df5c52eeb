// Checks a database document file through the document library's own SQLite
// connection, so that an encrypted one is read through the page codec (the
// sqlite3 program cannot read it):
//
//   qb_check_database PATH [PASSWORD]
//
// Prints the answer of "PRAGMA integrity_check" ("ok" for a sound file) and
// the number of notes; exit code 0 when the file is sound, 1 when it is not,
// 2 when it cannot be opened. Give it a file with nothing beside it: SQLite
// rolls a journal beside the file back before it reads.

#include <cstdio>
#include <string>

#include "document/db/cpp_sqlite3_db.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: qb_check_database PATH [PASSWORD]\n");
        return 2;
    }
    const std::string path = argv[1];
    const char* password = argc == 3 ? argv[2] : "";
    CppSQLite3DB db;
    CppSQLite3Exception err;
    if (!db.Open(path.c_str(), &err) || !db.Key(password, &err)) {
        std::printf("cannot open: %s\n", err.Message());
        return 2;
    }
    std::string answer;
    CppSQLite3Query rows = db.ExecuteQuery("PRAGMA integrity_check", &err);
    while (!rows.Eof()) {
        answer += std::string(answer.empty() ? "" : "; ") + rows.GetString(0, "");
        rows.NextRow(&err);
    }
    rows.Finalize();
    if (err.Code() != 0) {
        answer += std::string(answer.empty() ? "" : "; ") + err.Message();
    }
    std::printf("%s\n", answer.c_str());
    CppSQLite3Exception count_err;
    std::printf("notes: %d\n", db.ExecuteScalar("SELECT count(*) FROM notes", &count_err));
    return answer == "ok" ? 0 : 1;
}
