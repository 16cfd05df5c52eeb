/*
 * Reads a fully fetched result held as one flat array of text pointers, with the column names in
 * front of the rows. SetRow picks the current row, the FieldValue overloads locate a cell in it,
 * and the typed getters convert that cell's text or fall back to a default. Access by name first
 * resolves the name to an index.
 */
#include "document/db/cpp_sqlite3_table.h"

#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <utility>

CppSQLite3Table::CppSQLite3Table(char** results, int rows, int columns)
    : results_(results), rows_(rows), columns_(columns) {}

CppSQLite3Table::CppSQLite3Table(CppSQLite3Table&& other) noexcept
    : results_(std::exchange(other.results_, nullptr)),
      rows_(std::exchange(other.rows_, 0)),
      columns_(std::exchange(other.columns_, 0)),
      current_row_(std::exchange(other.current_row_, 0)) {}

CppSQLite3Table& CppSQLite3Table::operator=(CppSQLite3Table&& other) noexcept {
    // A self-move would otherwise free the array and leave the table empty.
    if (this != &other) {
        Finalize();
        results_ = std::exchange(other.results_, nullptr);
        rows_ = std::exchange(other.rows_, 0);
        columns_ = std::exchange(other.columns_, 0);
        current_row_ = std::exchange(other.current_row_, 0);
    }
    return *this;
}

CppSQLite3Table::~CppSQLite3Table() {
    Finalize();
}

void CppSQLite3Table::Finalize() {
    if (results_) {
        // The array comes from sqlite3_get_table, and only this call releases it together with its
        // strings.
        sqlite3_free_table(results_);
        results_ = nullptr;
    }
    rows_ = 0;
    columns_ = 0;
    current_row_ = 0;
}

bool CppSQLite3Table::CheckResults(CppSQLite3Exception* err) const {
    if (!results_) {
        CppSQLite3Exception::Report(err, CPPSQLITE_ERROR, "Null Results pointer");
        return false;
    }
    return true;
}

const char* CppSQLite3Table::FieldName(int index, CppSQLite3Exception* err) const {
    if (!CheckResults(err)) {
        return nullptr;
    }
    if (index < 0 || index >= columns_) {
        CppSQLite3Exception::Report(err, CPPSQLITE_ERROR, "Invalid field index requested");
        return nullptr;
    }
    // The names fill the first columns_ slots, so the index needs no offset.
    return results_[index];
}

void CppSQLite3Table::SetRow(int row, CppSQLite3Exception* err) {
    if (!CheckResults(err)) {
        return;
    }
    // A refused row leaves the current one unchanged; with no rows, even 0 is refused.
    if (row < 0 || row >= rows_) {
        CppSQLite3Exception::Report(err, CPPSQLITE_ERROR, "Invalid row index requested");
        return;
    }
    current_row_ = row;
}

const char* CppSQLite3Table::FieldValue(int index, CppSQLite3Exception* err) const {
    if (!CheckResults(err)) {
        return nullptr;
    }
    // An empty result (no rows) has no current row to read.
    if (index < 0 || index >= columns_ || current_row_ >= rows_) {
        CppSQLite3Exception::Report(err, CPPSQLITE_ERROR, "Invalid field index requested");
        return nullptr;
    }
    // The added 1 skips the names. With 3 columns, row 1 and index 2 give (1 + 1) * 3 + 2 = slot
    // 8, the last cell of the second row. A NULL value is a null pointer there and is returned
    // without a report.
    return results_[(current_row_ + 1) * columns_ + index];
}

// Names match by exact bytes, case included, and the first of duplicate names wins. A null |name|
// is reported like an unknown one.
int CppSQLite3Table::IndexOf(const char* name, CppSQLite3Exception* err) const {
    if (!CheckResults(err)) {
        return -1;
    }
    if (name) {
        for (int i = 0; i < columns_; ++i) {
            if (results_[i] && std::strcmp(name, results_[i]) == 0) {
                return i;
            }
        }
    }
    CppSQLite3Exception::Report(err, CPPSQLITE_ERROR, "Invalid field name requested");
    return -1;
}

const char* CppSQLite3Table::FieldValue(const char* name, CppSQLite3Exception* err) const {
    int index = IndexOf(name, err);
    // IndexOf has already reported a failed lookup, so nothing is added here.
    return index < 0 ? nullptr : FieldValue(index, err);
}

bool CppSQLite3Table::FieldIsNull(int index) const {
    // FieldValue also returns null for a bad index, so the range is tested first: false means
    // either a value or no such cell.
    return results_ && index >= 0 && index < columns_ && current_row_ < rows_ &&
           FieldValue(index) == nullptr;
}

bool CppSQLite3Table::FieldIsNull(const char* name) const {
    int index = IndexOf(name, nullptr);
    return index >= 0 && FieldIsNull(index);
}

// The default replaces only a missing value. Text without a leading number gives 0, whatever |def|
// is, and "12abc" gives 12.
int CppSQLite3Table::GetInt(int index, int def) const {
    const char* value = FieldValue(index);
    return value ? std::atoi(value) : def;
}

int CppSQLite3Table::GetInt(const char* name, int def) const {
    const char* value = FieldValue(name);
    return value ? std::atoi(value) : def;
}

double CppSQLite3Table::GetDouble(int index, double def) const {
    const char* value = FieldValue(index);
    return value ? std::atof(value) : def;
}

double CppSQLite3Table::GetDouble(const char* name, double def) const {
    const char* value = FieldValue(name);
    return value ? std::atof(value) : def;
}

// The pointer leads into the result array and dies with it on Finalize, on destruction or when
// another table is moved in. Empty text is a value and is returned instead of |def|.
const char* CppSQLite3Table::GetString(int index, const char* def) const {
    const char* value = FieldValue(index);
    return value ? value : def;
}

const char* CppSQLite3Table::GetString(const char* name, const char* def) const {
    const char* value = FieldValue(name);
    return value ? value : def;
}
