#pragma once

#include "document/db/cpp_sqlite3_exception.h"

// A whole result table from sqlite3_get_table, read one current row at a
// time. Owns the result array. Column and row indexes are 0-based.
class CppSQLite3Table {
  public:
    // An empty table: no result array.
    CppSQLite3Table() = default;
    // Takes ownership of |results| (header row first, then |rows| rows).
    CppSQLite3Table(char** results, int rows, int columns);
    CppSQLite3Table(CppSQLite3Table&& other) noexcept;
    CppSQLite3Table& operator=(CppSQLite3Table&& other) noexcept;
    CppSQLite3Table(const CppSQLite3Table&) = delete;
    CppSQLite3Table& operator=(const CppSQLite3Table&) = delete;
    virtual ~CppSQLite3Table();

    int FieldCount() const { return columns_; }
    int RowCount() const { return rows_; }
    const char* FieldName(int index, CppSQLite3Exception* err = nullptr) const;
    void SetRow(int row, CppSQLite3Exception* err = nullptr);

    // Text of a column in the current row; null for NULL and for a bad
    // index or name (reported).
    const char* FieldValue(int index, CppSQLite3Exception* err = nullptr) const;
    const char* FieldValue(const char* name, CppSQLite3Exception* err = nullptr) const;
    bool FieldIsNull(int index) const;
    bool FieldIsNull(const char* name) const;

    // |def| for a NULL value or a bad index or name.
    int GetInt(int index, int def = 0) const;
    int GetInt(const char* name, int def = 0) const;
    double GetDouble(int index, double def = 0.0) const;
    double GetDouble(const char* name, double def = 0.0) const;
    const char* GetString(int index, const char* def = "") const;
    const char* GetString(const char* name, const char* def = "") const;

    // Frees the result array; the table is empty afterwards.
    void Finalize();

  private:
    bool CheckResults(CppSQLite3Exception* err) const;
    int IndexOf(const char* name, CppSQLite3Exception* err) const;

    char** results_ = nullptr;  // owned; sqlite3_free_table
    int rows_ = 0;
    int columns_ = 0;
    int current_row_ = 0;
};
