#pragma once

// The encrypted SQLite-based document format (".qbde", format code 16): the
// plain SQLite format whose every connection is keyed with the document's
// password right after it is opened, so the page codec encrypts every page
// of the file, page 1 included, and every page image of its journal.
//
// A wrong or missing password makes the first read of the file fail with
// "not a database", which the load answers with result 3; a load with no
// password answers 3 without opening the file. Copies (BackupTo, exports)
// are keyed before their first page is written: no plain copy of the
// document ever reaches the disk.

#include <string>

#include "document/db/format_io_sqlite.h"

class FormatIO_SqliteEnc : public FormatIO_Sqlite {
  public:
    // The registry's creator for code 16; null when the allocation fails.
    static std::unique_ptr<FormatIO_Base> Create();

    FormatIO_SqliteEnc() = default;
    ~FormatIO_SqliteEnc() override;

    // The page key of every later load, save, copy and re-key.
    void SetPassword(const std::string& password) { password_ = password; }
    const std::string& GetPassword() const { return password_; }
    // Takes the password of the settings as well.
    void ApplySettings(const FormatSettings& settings) override;

    // Result 3 (wrong or missing password) without opening the file when
    // no password is set; otherwise the plain format's load with the key.
    int Load(const std::string& path, NoteDocument* doc, int insert_index) override;
    int GetFormat() const override { return kFormatSqliteEnc; }
    bool IsEncrypted() const override { return true; }
    // Commits, copies the database through the codec into a keyed file
    // that replaces `path` in one step, and begins the next transaction.
    // False on any failure (no password, the own file, the commit, the copy,
    // the rename); the target is then untouched.
    bool BackupTo(const std::string& path) override;

    // Re-keys the open database with `password` ("" removes the encryption):
    // commits, rewrites the file under the new key, begins again. False when
    // the re-key fails; the file then keeps its old key and the connection is
    // closed, as every later operation on it shows.
    bool ChangePassword(const std::string& password);

  protected:
    bool KeyConnection(CppSQLite3DB& db, const std::string& key, CppSQLite3Exception* err) override;
};
