#pragma once

// Error holder of the SQLite access wrapper. Nothing in the wrapper throws:
// every call that can fail takes an optional holder as its last argument and
// reports a failure into it. A report replaces the holder's code and message;
// success never clears it, so a run of calls through one holder is tested
// once, at its end.

// Code of the wrapper's own failures ("Database not open", ...).
constexpr int CPPSQLITE_ERROR = 1000;

class CppSQLite3Exception {
  public:
    CppSQLite3Exception() = default;
    // A failure: the message becomes "<code name>[<code>]: <text>". With
    // |take_ownership| the text is a buffer from SQLite, freed here after
    // formatting.
    CppSQLite3Exception(int code, const char* text, bool take_ownership = false);
    CppSQLite3Exception(const CppSQLite3Exception& other);
    CppSQLite3Exception& operator=(const CppSQLite3Exception& other);
    virtual ~CppSQLite3Exception();

    // Copies the code and a fresh copy of the message.
    void Assign(const CppSQLite3Exception& other);

    int Code() const { return code_; }
    // The formatted message; "" when there is none.
    const char* Message() const { return message_ ? message_ : ""; }

    // SQLite's name of a primary result code (0 to 25, 100, 101),
    // "CPPSQLITE_ERROR" for 1000 and "UNKNOWN_ERROR" for anything else,
    // extended result codes included.
    static const char* CodeName(int code);

    // Reports a failure into |holder| when there is one.
    static void Report(CppSQLite3Exception* holder, int code, const char* text);
    // Same, for a text allocated by SQLite: it is freed in every case.
    static void ReportOwned(CppSQLite3Exception* holder, int code, char* sqlite_text);

  private:
    int code_ = 0;
    char* message_ = nullptr;  // sqlite3_mprintf buffer, owned; null when none
};
