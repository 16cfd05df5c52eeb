/*
 * Saves a sample document under a password before each test, then judges the format by what
 * reaches the disk: raw file bytes are searched for note text, and the file is opened again with
 * right and wrong passwords. load_enc leaves the format object in the document, and enc_of takes
 * it back out for edits, backups and a password change. Edits stay in an open transaction until
 * Save commits them. The tests that edit destroy their document, which closes the database, before
 * they open the same file again.
 */
#include "document/db/format_io_sqlite_enc.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "tests/document/db/sqlite_format_test_support.h"

namespace {

using qbtest::read_file;
using qbtest::TempDir;

constexpr const char* kPassword = "correct horse";
constexpr const char* kNoteText = "Hello bold world";

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// The registry returns a base pointer, while SetPassword is needed on the encrypted type, so
// ownership passes through release() and the cast into the new pointer. The format is registered
// first because Create looks it up by its id.
std::unique_ptr<FormatIO_SqliteEnc> new_enc(const std::string& password) {
    sqltest::register_format();
    std::unique_ptr<FormatIO_Base> base = FormatRegistry::Instance().Create(kFormatSqliteEnc);
    std::unique_ptr<FormatIO_SqliteEnc> format(dynamic_cast<FormatIO_SqliteEnc*>(base.release()));
    format->SetPassword(password);
    return format;
}

// Loads through a new encrypted format object, which the document keeps.
int load_enc(NoteDocument& doc, const std::string& path, const std::string& password) {
    std::unique_ptr<FormatIO_SqliteEnc> format = new_enc(password);
    format->shared_access = false;
    const int result = format->Load(path, &doc, -1);
    // The document takes the format after a failed load too. The result is stored before this, as
    // format is empty once moved.
    doc.SetFormatIO(std::move(format));
    return result;
}

// The document keeps ownership. The cast gives null for a document without an encrypted format, so
// call this after load_enc.
FormatIO_SqliteEnc* enc_of(NoteDocument& doc) {
    return dynamic_cast<FormatIO_SqliteEnc*>(doc.GetFormatIO());
}

// A missing title marks the test as failed but does not stop it: the first note stands in, because
// a reference has to be returned.
NoteNode& alpha(NoteDocument& doc) {
    for (NoteNode& note : doc.notes) {
        if (note.title == "Alpha 'quoted'") {
            return note;
        }
    }
    ADD_FAILURE() << "no note Alpha";
    return doc.notes.at(0);
}

// Loading does not suffice to compare the text: it is requested from the format here, so the
// comparison also covers reading it from the encrypted file.
std::string alpha_text(NoteDocument& doc) {
    NoteNode& note = alpha(doc);
    enc_of(doc)->FetchNodeInfo(note, kFieldText);
    return note.rich_text.GetText();
}

class SqliteEncFormatTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The document and format are locals, so both are gone when SetUp ends and the test opens
        // the file anew.
        NoteDocument doc;
        sqltest::make_sample(doc);
        std::unique_ptr<FormatIO_SqliteEnc> format = new_enc(kPassword);
        ASSERT_EQ(format->Save(path_, sqltest::walk_all(doc)), kSaveOk);
    }

    // Must stay above path_: members are initialized in declaration order, and path_ calls
    // dir_.File.
    TempDir dir_;
    std::string path_ = dir_.File("doc.qbde");
};

TEST_F(SqliteEncFormatTest, ReadableWithItsPasswordOnly) {
    EXPECT_EQ(new_enc(kPassword)->GetFormat(), kFormatSqliteEnc);
    EXPECT_TRUE(new_enc(kPassword)->IsEncrypted());
    const std::string stored = read_file(path_);
    EXPECT_FALSE(contains(stored, kNoteText));
    // A plain SQLite database begins with this string, so its absence shows that the file header
    // is encrypted along with the notes.
    EXPECT_FALSE(contains(stored, "SQLite format 3"));

    struct Case {
        const char* password;
        // An empty password gives the same result as a wrong one.
        int result;
    } cases[] = {{"wrong", kLoadBadPassword}, {"", kLoadBadPassword}, {kPassword, kLoadOk}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password);
        NoteDocument doc;
        EXPECT_EQ(load_enc(doc, path_, c.password), c.result);
        if (c.result == kLoadOk) {
            ASSERT_EQ(doc.notes.size(), 4u);
            EXPECT_EQ(alpha_text(doc), kNoteText);
        }
    }
    // The plain format reads no page of it; a plain file is no encrypted one.
    NoteDocument plain_doc;
    EXPECT_EQ(sqltest::load(plain_doc, path_), kLoadNotDocument);
    // The failed load must not change a byte of the file.
    EXPECT_TRUE(read_file(path_) == stored);
    NoteDocument sample;
    sqltest::make_sample(sample);
    const std::string plain = dir_.File("doc.qbdb");
    ASSERT_EQ(sqltest::export_document(sample, plain), kSaveOk);
    NoteDocument keyed_doc;
    // Even the usual password gives kLoadBadPassword on a plain file, not the kLoadNotDocument of
    // the opposite case above.
    EXPECT_EQ(load_enc(keyed_doc, plain, kPassword), kLoadBadPassword);
}

// While the document is open with edits in its transaction, neither the
// file nor its journal holds a note text in plain.
TEST_F(SqliteEncFormatTest, NoPlainTextOnDiskWhileOpenAndEdited) {
    // Held by pointer so that the document can be destroyed in mid-test.
    auto doc_owner = std::make_unique<NoteDocument>();
    NoteDocument& doc = *doc_owner;
    ASSERT_EQ(load_enc(doc, path_, kPassword), kLoadOk);
    FormatIO_SqliteEnc* format = enc_of(doc);
    for (NoteNode& note : doc.notes) {
        format->FetchNodeInfo(note, kFieldAll);
        note.SetText((note.rich_text.GetText() + " and an edited tail").c_str(), nullptr, nullptr,
                     true);
        note.UpdateHashes();
        std::string error;
        ASSERT_TRUE(format->UpdateNode(note, kFieldText, false, &error)) << error;
    }
    // SQLite keeps the earlier content of changed pages in this journal, so it could reveal the
    // old text. It has to be read before Save ends the transaction, and an empty journal would let
    // the searches below pass without proving anything.
    const std::string journal = read_file(path_ + "-journal");
    ASSERT_FALSE(journal.empty());
    for (const std::string& bytes : {journal, read_file(path_)}) {
        EXPECT_FALSE(contains(bytes, kNoteText));
        EXPECT_FALSE(contains(bytes, "edited tail"));
    }
    ASSERT_EQ(format->Save(path_, sqltest::walk_all(doc)), kSaveOk);
    // Searched again after the commit, since changed pages may have been in SQLite's memory alone
    // until then.
    EXPECT_FALSE(contains(read_file(path_), "edited tail"));
    doc_owner.reset();  // closes the database

    NoteDocument again;
    ASSERT_EQ(load_enc(again, path_, kPassword), kLoadOk);
    EXPECT_EQ(alpha_text(again), std::string(kNoteText) + " and an edited tail");
}

TEST_F(SqliteEncFormatTest, BackupIsEncryptedAndEveryFailureReported) {
    NoteDocument doc;
    ASSERT_EQ(load_enc(doc, path_, kPassword), kLoadOk);
    FormatIO_SqliteEnc* format = enc_of(doc);
    const std::string copy = dir_.File("copy.qbde");
    // The target already exists, so the backup has to replace it.
    qbtest::write_file(copy, "an older file");
    ASSERT_TRUE(format->BackupTo(copy));
    EXPECT_FALSE(contains(read_file(copy), kNoteText));
    // No partial file may remain beside a finished backup.
    EXPECT_FALSE(std::ifstream(copy + ".part").good());
    {
        // The inner scope closes the copy before it is compared and used as a backup target again.
        NoteDocument copied;
        ASSERT_EQ(load_enc(copied, copy, kPassword), kLoadOk);
        EXPECT_EQ(alpha_text(copied), kNoteText);
    }
    NoteDocument refused;
    EXPECT_EQ(load_enc(refused, copy, "other"), kLoadBadPassword);
    // The document goes on in its transaction after a backup.
    EXPECT_TRUE(format->InTransaction());
    EXPECT_EQ(alpha_text(doc), kNoteText);

    const std::string before = read_file(copy);
    EXPECT_FALSE(format->BackupTo(path_));                           // its own file
    EXPECT_FALSE(format->BackupTo(dir_.File("missing/copy.qbde")));  // no folder
    format->SetPassword("");
    EXPECT_FALSE(format->BackupTo(copy));  // never a plain copy
    // Of the three refused calls the last one targets this file, and it must leave the earlier
    // backup intact.
    EXPECT_TRUE(read_file(copy) == before);
}

TEST_F(SqliteEncFormatTest, ChangePasswordRekeysTheOpenDocument) {
    auto doc_owner = std::make_unique<NoteDocument>();
    NoteDocument& doc = *doc_owner;
    ASSERT_EQ(load_enc(doc, path_, kPassword), kLoadOk);
    FormatIO_SqliteEnc* format = enc_of(doc);
    ASSERT_TRUE(format->ChangePassword("new secret"));
    EXPECT_EQ(format->GetPassword(), "new secret");
    // The document is back in a transaction after the re-keying, so the edit below needs no
    // reload.
    EXPECT_TRUE(format->InTransaction());

    // Edits and saves go on into the re-keyed file.
    NoteNode& note = alpha(doc);
    format->FetchNodeInfo(note, kFieldAll);
    note.SetText("after the change", nullptr, nullptr, true);
    note.UpdateHashes();
    std::string error;
    ASSERT_TRUE(format->UpdateNode(note, kFieldText, false, &error)) << error;
    ASSERT_EQ(format->Save(path_, sqltest::walk_all(doc)), kSaveOk);
    EXPECT_FALSE(contains(read_file(path_), "after the change"));
    // Closes the file before it is opened with the old and the new password.
    doc_owner.reset();

    NoteDocument old_key;
    EXPECT_EQ(load_enc(old_key, path_, kPassword), kLoadBadPassword);
    NoteDocument new_key;
    ASSERT_EQ(load_enc(new_key, path_, "new secret"), kLoadOk);
    EXPECT_EQ(alpha_text(new_key), "after the change");
}

}  // namespace
