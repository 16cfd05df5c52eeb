// NoteDocument::Load and Save through the format registry, with formats of
// the test's own: result codes, the ".part" replacement, backups, the kept
// file, the extension table and the file monitor.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "document/document_walk.h"
#include "document/format_registry.h"
#include "document/note_document.h"
#include "foundation/file64.h"
#include "tests/document/tree_test_support.h"
#include "tests/support/test_support.h"

namespace {

// What the test formats saw; reset by each test's Registration.
struct Seen {
    // Counted by the factory functions below, so a test can tell whether the registry was asked
    // for a format object at all.
    int created = 0;
    std::string save_output;
    std::string password;
    bool export_mode = false;
    bool plain_mode = false;
    // Called inside Save, after the output was written.
    std::function<void(const std::string& output)> during_save;
    // Any value but kSaveOk makes LinesFormat::Save return it after the output was written, which
    // leaves a finished output file behind for the caller to deal with.
    int save_result = kSaveOk;
    // LinesFormat::Load copies these three into the format object, in place of values that would
    // be read from the file's header.
    std::string generator_name;
    std::string generator_version;
    std::string format_version;
};
// Global because the registry builds the format objects through plain functions, which leaves a
// test no other way to hand them its wishes or to read back what they saw.
Seen g_seen;

// A file format: one note title per line. Like the HTML family it keeps its
// file open under a shared lock after a load or a save.
class LinesFormat : public FormatIO_Base {
  public:
    // The insert index is ignored: notes are appended at the top level. The settings are recorded
    // first, so they are known even when the load fails further down.
    int Load(const std::string& file, NoteDocument* doc, int) override {
        document = doc;
        plain_seen = plain_mode;
        g_seen.plain_mode = plain_mode;
        generator_name = g_seen.generator_name;
        generator_version = g_seen.generator_version;
        format_version = g_seen.format_version;
        if (!kept.Open(file, kFileRead | kFileShareRead | kFileOpenExisting)) {
            return kLoadLocked;
        }
        kept.Lock(false);
        std::string text;
        kept.ReadAll(text, 1 << 20);
        // Searching backwards from position 0 can match at the start alone, so this is a prefix
        // test. On failure the notes are untouched, but the file stays open in `kept`.
        if (text.rfind("LINES\n", 0) != 0) {
            return kLoadNotDocument;
        }
        // Six is the length of the "LINES\n" header. For "LINES\none\ntwo\n" the first title runs
        // from 6 to 9, the next starts at 10 and ends at 13, and 14 is the size, which ends the
        // loop.
        size_t at = 6;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            int index = doc->InsertNote("", -1);
            // Without a final newline `end` is npos; the difference is then a huge count, which
            // substr cuts to the rest of the text.
            doc->notes[index].title = text.substr(at, end - at);
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return kLoadOk;
    }
    // The new file takes the place of `kept` on the success path alone. Each early return leaves
    // the earlier kept file and its lock as they were.
    int Save(const std::string& output, const DocumentWalk& walk) override {
        g_seen.save_output = output;
        g_seen.export_mode = export_mode;
        File64 file;
        if (!file.Open(output, kFileWrite | kFileShareRead | kFileCreate)) {
            return kSaveCannotOpen;
        }
        std::string text = "LINES\n";
        // Stepping changes the walk and the parameter is const, so the loop runs on a copy. A
        // negative index marks its end.
        DocumentWalk w = walk;
        for (int i = w.Next(); i >= 0; i = w.Next()) {
            text += w.GetDocument()->notes[i].title + "\n";
        }
        if (file.Write(text.data(), static_cast<int>(text.size())) < 0) {
            return kSaveWriteError;
        }
        // The hook runs while the output is written but Save has not returned, so a test can look
        // at the target before NoteDocument::Save replaces it.
        if (g_seen.during_save) {
            g_seen.during_save(output);
        }
        if (g_seen.save_result != kSaveOk) {
            return g_seen.save_result;
        }
        // The open handle moves along with its descriptor. It belongs to the file and not to its
        // name, so it still refers to the right file after ".part" is renamed to the target, and
        // the shared lock goes with it.
        kept = std::move(file);
        kept.Lock(false);
        return kSaveOk;
    }
    int GetFormat() const override { return code; }
    File64* GetKeptFile() override { return &kept; }

    // What GetFormat answers. The factories for pages and encrypted files change it after
    // construction, so one class can play several formats.
    int code = kFormatHtmlDocument;
    bool plain_seen = false;
    File64 kept;
};

class EncryptedLinesFormat : public LinesFormat {
  public:
    bool IsEncrypted() const override { return true; }
    void SetPassword(const std::string& password) override { g_seen.password = password; }
    // A password can arrive in the settings or by a direct call. Both ways end in SetPassword, so
    // g_seen.password shows it in either case; settings without one leave the recorded value
    // alone.
    void ApplySettings(const FormatSettings& settings) override {
        LinesFormat::ApplySettings(settings);
        if (settings.password) {
            SetPassword(*settings.password);
        }
    }
};

std::unique_ptr<FormatIO_Base> make_lines() {
    ++g_seen.created;
    return std::make_unique<LinesFormat>();
}
// Differs from make_lines in the code alone, which makes the object present itself as a page.
std::unique_ptr<FormatIO_Base> make_page() {
    ++g_seen.created;
    auto f = std::make_unique<LinesFormat>();
    f->code = kFormatHtmlPage;
    return f;
}
std::unique_ptr<FormatIO_Base> make_encrypted() {
    ++g_seen.created;
    auto f = std::make_unique<EncryptedLinesFormat>();
    f->code = kFormatEncHtml;
    return f;
}

// Registers the test formats for one test and removes them afterwards.
struct Registration {
    // Clears the record before registering, so nothing from an earlier test shows. Tests declare
    // this object before their documents; locals are destroyed in reverse order, so a document and
    // its format object are gone before the formats are removed.
    Registration() {
        g_seen = Seen();
        FormatRegistry::Instance().Register(kFormatHtmlDocument, make_lines);
        FormatRegistry::Instance().Register(kFormatZlibHtml, make_lines);
        FormatRegistry::Instance().Register(kFormatHtmlPage, make_page);
        FormatRegistry::Instance().Register(kFormatEncHtml, make_encrypted);
    }
    ~Registration() {
        for (int code : {kFormatHtmlDocument, kFormatZlibHtml, kFormatHtmlPage, kFormatEncHtml}) {
            FormatRegistry::Instance().Register(code, nullptr);
        }
        // Also drops the during_save hook, which may hold references to locals of the test that is
        // ending.
        g_seen = Seen();
    }
};

// Appends each title as a top-level note. The index that InsertNote returns is used at once,
// before another insertion.
void add_notes(NoteDocument& doc, std::initializer_list<const char*> titles) {
    for (const char* t : titles) {
        int index = doc.InsertNote("", -1);
        doc.notes[index].title = t;
    }
}

// A walk over the whole document, bound to it by pointer, so the document must outlive the walk.
DocumentWalk all(NoteDocument& doc) {
    DocumentWalk walk;
    walk.Init(&doc, nullptr, kWalkAll, -1, false);
    return walk;
}

// Shortens the long argument list of NoteDocument::Save: by default a test saves a copy, without
// adopting the file, making backups, naming a backup folder or giving a password. A new walk is
// made for each call because a walk is used up by stepping.
int save(NoteDocument& doc, const std::string& file, bool adopt = false, int backups = 0,
         const std::string& folder = "", const std::string& password = "", bool keep_id = false) {
    return doc.Save(file, all(doc), adopt, backups, folder, password, 0, 0, keep_id);
}

// Answers 0 when the file cannot be examined, so a missing target does not compare equal to the
// inode of an open file.
ino_t inode_of(const std::string& file) {
    struct stat st;
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A directory is listed in no fixed order, so the names are sorted; the tests pick entries by
// position. "." sorts before "_", which puts "doc.qbd" ahead of its backups "doc_...".
std::vector<std::string> files_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// "doc_ABCDE_" yyyymmdd "_" hhmmss ".bak.qbd"
bool is_backup_name(const std::string& name) {
    const std::string head = "doc_ABCDE_";
    const std::string tail = ".bak.qbd";
    // The stamp has 8 + 1 + 6 = 15 characters, so with the 10 of the head and the 8 of the tail a
    // valid name has exactly 33. Checking the size first keeps the tail comparison and the index
    // below within the string.
    if (name.size() != head.size() + 15 + tail.size() || name.rfind(head, 0) != 0 ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    for (size_t i = 0; i < 15; ++i) {
        char c = name[head.size() + i];
        // Index 8 is the underscore between date and time; the other 14 must be digits. The cast
        // is needed because isdigit is undefined for negative char values.
        if (i == 8 ? c != '_' : !std::isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

// A document with one note "new" about to be saved over an existing file.
struct OverOldFile {
    // The order of the members matters: `target` is built from `dir`, and on destruction the
    // document goes first, then the folder, then the registered formats.
    Registration reg;
    qbtest::TempDir dir;
    std::string target = dir.File("doc.qbd");
    NoteDocument doc;
    OverOldFile() {
        qbtest::write_file(target, "LINES\nold\n");
        add_notes(doc, {"new"});
    }
};

}  // namespace

TEST(DocumentFiles, FormatFromExtension) {
    // The rows fix the rules: case is ignored for most extensions, but "MM" and "mm" are two
    // formats and mixed spellings are neither. Just the last extension of the last path component
    // counts, so "dir.qbd/file" and "x.qbd.part" give -1.
    struct {
        const char* path;
        int code;
    } table[] = {
        {"a.qbd", 2},       {"A.QBD", 2},         {"x.hqb", 1},       {"x.qbe", 3},
        {"x.html", 7},      {"X.HTML", 7},        {"x.Htm", 7},       {"x.qbdb", 15},
        {"x.qbde", 16},     {"x.qbz", 23},        {"x.txt", 6},       {"x.MM", 8},
        {"x.mm", 14},       {"x.Mm", -1},         {"x.mM", -1},       {"x.epub", 43},
        {"x.toodledo", 35}, {"dir.qbd/file", -1}, {"noext", -1},      {"x.tar.gz", -1},
        {"x.", -1},         {"/a/b.c/d.qbz", 23}, {"x.qbd.part", -1},
    };
    for (const auto& row : table) {
        EXPECT_EQ(NoteDocument::GetFormatFromExtension(row.path), row.code) << row.path;
    }
}

TEST(DocumentFiles, LoadResults) {
    Registration reg;
    qbtest::TempDir dir;
    NoteDocument doc;

    // The missing file must be noticed before the registry is asked, which the counter in the next
    // check proves.
    EXPECT_EQ(doc.Load(dir.File("missing.qbd"), "", 0, true, false, -1), kLoadNotFound);
    EXPECT_EQ(g_seen.created, 0);  // no format object for a missing file
    // The extension txt has a code but no format is registered for it here, while "unknown" has no
    // code at all. Both end in the same result.
    qbtest::write_file(dir.File("notes.txt"), "text");
    EXPECT_EQ(doc.Load(dir.File("notes.txt"), "", 0, true, false, -1), kLoadNoFormat);
    qbtest::write_file(dir.File("x.unknown"), "text");
    EXPECT_EQ(doc.Load(dir.File("x.unknown"), "", 0, true, false, -1), kLoadNoFormat);

    if (geteuid() != 0) {  // root reads every file
        qbtest::write_file(dir.File("closed.qbd"), "LINES\n");
        chmod(dir.File("closed.qbd").c_str(), 0);
        EXPECT_EQ(doc.Load(dir.File("closed.qbd"), "", 0, true, false, -1), kLoadUnreadable);
    }

    // A failed load keeps the new format object and empties the path.
    qbtest::write_file(dir.File("bad.qbd"), "not a document");
    EXPECT_EQ(doc.Load(dir.File("bad.qbd"), "", 0, true, false, -1), kLoadNotDocument);
    EXPECT_NE(doc.GetFormatIO(), nullptr);
    EXPECT_TRUE(doc.path.empty());

    qbtest::write_file(dir.File("good.qbd"), "LINES\none\ntwo\n");
    // The fourth argument is false this time and shows up as shared_access on the format object
    // below. The load starts from a failed one, and the two notes counted are those of this file.
    EXPECT_EQ(doc.Load(dir.File("good.qbd"), "", 0, false, false, -1), kLoadOk);
    EXPECT_EQ(doc.GetNoteCount(), 2);
    EXPECT_EQ(doc.notes[1].title, "two");
    EXPECT_EQ(doc.path, dir.File("good.qbd"));
    EXPECT_EQ(doc.GetFormat(), kFormatHtmlDocument);
    EXPECT_FALSE(doc.GetFormatIO()->shared_access);
    EXPECT_FALSE(doc.modified);
    EXPECT_GT(doc.load_time, 0u);
    EXPECT_FALSE(doc.doc_id.empty());

    // Merging adds the notes and drops the format object it made.
    FormatIO_Base* own = doc.GetFormatIO();
    EXPECT_EQ(doc.Load(dir.File("good.qbd"), "", 0, true, true, -1), kLoadOk);
    EXPECT_EQ(doc.GetNoteCount(), 4);
    EXPECT_EQ(doc.GetFormatIO(), own);

    // Pages are read as plain imports.
    qbtest::write_file(dir.File("page.HTML"), "LINES\n");
    // The upper-case extension still selects the page format; LinesFormat::Load records the flag,
    // so it was set before the load ran.
    EXPECT_EQ(doc.Load(dir.File("page.HTML"), "", 0, true, false, -1), kLoadOk);
    EXPECT_TRUE(g_seen.plain_mode);

    // An encrypted format gets the password.
    qbtest::write_file(dir.File("secret.qbe"), "LINES\n");
    EXPECT_EQ(doc.Load(dir.File("secret.qbe"), "pw", 0, true, false, -1), kLoadOk);
    EXPECT_EQ(g_seen.password, "pw");
    EXPECT_EQ(doc.password, "pw");
}

TEST(DocumentFiles, NewerFormatFromTheGenerator) {
    Registration reg;
    qbtest::TempDir dir;
    qbtest::write_file(dir.File("d.qbd"), "LINES\n");
    // A given format version decides alone: generator 9.0 with format 4.1.5 is not newer. Without
    // one the generator's version counts, part by part as numbers, so 4.10 is above 4.3.4 although
    // it sorts lower as text. Another generator's file counts as newer even at 1.0, and a file
    // that names no generator does not.
    struct {
        const char* name;
        const char* version;
        const char* format_version;
        bool newer;
    } table[] = {
        {"Quillbox Pro", "4.3.4", "4.1.5", false}, {"Quillbox Pro", "4.1.5", "", false},
        {"Quillbox Pro", "4.3.4", "", false},      {"Quillbox Pro", "4.3.5", "", true},
        {"Quillbox Pro", "4.10", "", true},        {"Quillbox Pro", "9.0", "4.1.5", false},
        {"Other Notes", "1.0", "", true},          {"", "9.9.9", "", false},
    };
    for (const auto& row : table) {
        g_seen.generator_name = row.name;
        g_seen.generator_version = row.version;
        g_seen.format_version = row.format_version;
        // A new document for each row, so the flag of one row cannot carry over to the next.
        NoteDocument doc;
        ASSERT_EQ(doc.Load(dir.File("d.qbd"), "", 0, true, false, -1), kLoadOk);
        EXPECT_EQ(doc.newer_format, row.newer) << row.name << " " << row.version;
    }
}

TEST(DocumentFiles, SaveToANewFile) {
    Registration reg;
    qbtest::TempDir dir;
    NoteDocument doc;
    add_notes(doc, {"a", "b"});
    doc.deleted_note_ids = {"gone"};
    const std::string id = doc.doc_id;
    // Neither "sub" nor "folder" exists yet; the save has to create them before it can write.
    const std::string target = dir.File("sub/folder/new.qbd");

    EXPECT_EQ(save(doc, target), kSaveOk);
    EXPECT_EQ(qbtest::read_file(target), "LINES\na\nb\n");
    EXPECT_EQ(g_seen.save_output, target + ".part");
    EXPECT_FALSE(File64::Exists(target + ".part"));
    // A file that did not exist before is created for its owner alone.
    EXPECT_EQ(qbtest::file_mode(target), 0600u);
    // A copy under a new name: the document keeps its ID, sets and path.
    EXPECT_EQ(doc.doc_id, id);
    EXPECT_EQ(doc.deleted_note_ids, std::set<std::string>{"gone"});
    EXPECT_TRUE(doc.path.empty());
    EXPECT_EQ(doc.GetFormatIO(), nullptr);

    // With adopt the document lives at the new file, with a new ID.
    const std::string adopted = dir.File("adopted.qbd");
    // Adopting makes this file the document's own: path and format object are taken over, the new
    // ID tells it from the earlier copy, and the deleted set starts empty because the new file has
    // no history of deletions.
    EXPECT_EQ(save(doc, adopted, true), kSaveOk);
    EXPECT_EQ(doc.path, adopted);
    EXPECT_NE(doc.doc_id, id);
    EXPECT_TRUE(doc.deleted_note_ids.empty());
    EXPECT_FALSE(doc.modified);
    ASSERT_NE(doc.GetFormatIO(), nullptr);

    // Keep ID keeps it.
    const std::string kept_id = doc.doc_id;
    EXPECT_EQ(save(doc, dir.File("third.qbd"), true, 0, "", "", true), kSaveOk);
    EXPECT_EQ(doc.doc_id, kept_id);

    // Exports get the export flag.
    EXPECT_EQ(save(doc, dir.File("out.html")), kSaveOk);
    EXPECT_TRUE(g_seen.export_mode);
}

TEST(DocumentFiles, SavingOverAFileReplacesItInOneStep) {
    Registration reg;
    qbtest::TempDir dir;
    const std::string target = dir.File("doc.qbd");
    qbtest::write_file(target, "LINES\nold\n");
    // Chosen to differ from the 0600 of a new file, so the check after the save proves that the
    // mode was carried over from the old file.
    chmod(target.c_str(), 0640);
    NoteDocument doc;
    // Loading leaves the document's format object holding the old file under a shared lock, so the
    // replacement has to work while that lock is held.
    ASSERT_EQ(doc.Load(target, "", 0, true, false, -1), kLoadOk);
    doc.notes[0].title = "new";

    // While the format writes, the old document is still whole at its path.
    std::string seen_at_target;
    g_seen.during_save = [&](const std::string& output) {
        EXPECT_EQ(output, target + ".part");
        seen_at_target = qbtest::read_file(target);
    };
    EXPECT_EQ(save(doc, target, false, 0), kSaveOk);
    EXPECT_EQ(seen_at_target, "LINES\nold\n");
    EXPECT_EQ(qbtest::read_file(target), "LINES\nnew\n");
    // With a backup count of 0 nothing else may remain: no ".part" file and no backup.
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"doc.qbd"});
    EXPECT_EQ(qbtest::file_mode(target), 0640u);

    // The document's format object now holds the new file under its lock.
    File64* kept = doc.GetFormatIO()->GetKeptFile();
    ASSERT_TRUE(kept->IsOpen());
    EXPECT_TRUE(kept->IsLocked());
    struct stat st;
    ASSERT_EQ(fstat(kept->GetDescriptor(), &st), 0);
    // Equal inodes prove that the kept handle belongs to the file now at the path. A handle to the
    // replaced file would still be open and locked but would guard a file without a name.
    EXPECT_EQ(st.st_ino, inode_of(target));
    File64 other;  // no handle may write a file that another handle locks
    EXPECT_FALSE(other.Open(target, kFileWrite | kFileOpenExisting));
}

TEST(DocumentFiles, AFailedSaveLeavesTheOldFile) {
    OverOldFile f;
    auto& [reg, dir, target, doc] = f;

    // The test format writes its whole output and then reports the error, so a ".part" file did
    // exist. Three backups were asked for as well, yet the folder must hold the old file and
    // nothing more.
    g_seen.save_result = kSaveWriteError;
    EXPECT_EQ(save(doc, target, false, 3), kSaveWriteError);
    EXPECT_EQ(qbtest::read_file(target), "LINES\nold\n");
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"doc.qbd"});

    // A failed move (the target is a folder) answers 3 and cleans up.
    g_seen.save_result = kSaveOk;
    const std::string folder_target = dir.File("folder.qbd");
    // A file cannot be renamed onto a folder, so the write succeeds and the final move fails.
    ASSERT_EQ(mkdir(folder_target.c_str(), 0700), 0);
    EXPECT_EQ(save(doc, folder_target), kSaveReplaceFailed);
    EXPECT_FALSE(File64::Exists(folder_target + ".part"));

    // A leftover ".part" (or a link planted there) is not written through.
    const std::string victim = dir.File("victim");
    qbtest::write_file(victim, "keep");
    ASSERT_EQ(symlink(victim.c_str(), (target + ".part").c_str()), 0);
    EXPECT_EQ(save(doc, target), kSaveOk);
    EXPECT_EQ(qbtest::read_file(victim), "keep");
    EXPECT_EQ(qbtest::read_file(target), "LINES\nnew\n");

    // No format for the target.
    EXPECT_EQ(save(doc, dir.File("x.txt")), kSaveNoFormat);
    EXPECT_EQ(save(doc, dir.File("x.weird")), kSaveNoFormat);
}

TEST(DocumentFiles, BackupsKeepTheOldFileAndTheCountLimit) {
    OverOldFile f;
    auto& [reg, dir, target, doc] = f;
    // Backup names carry the first five characters of the ID, here "ABCDE", which is how a
    // document's own backups are told from those of others in the same folder.
    doc.doc_id = "ABCDEfghijklmnopqrstuv";
    // Older backups of this document, one of another document.
    for (const char* name :
         {"doc_ABCDE_20200101_000000.bak.qbd", "doc_ABCDE_20210101_000000.bak.qbd",
          "doc_ABCDE_20220101_000000.bak.qbd", "doc_XYZWV_20200101_000000.bak.qbd"}) {
        qbtest::write_file(dir.File(name), "backup");
    }
    std::string seen_at_target;
    const std::string& target_path = target;  // a structured binding cannot be captured
    // Reading the target from inside the save shows that the backup did not move the old file
    // away: a whole document stays at the path the entire time.
    g_seen.during_save = [&](const std::string&) {
        seen_at_target = qbtest::read_file(target_path);
    };
    // The limit of 2 includes the backup made now. Three old ones plus this one make four, so
    // those of 2020 and 2021 go. The other document's backup is neither counted nor removed.
    EXPECT_EQ(save(doc, target, false, 2), kSaveOk);
    EXPECT_EQ(seen_at_target, "LINES\nold\n");
    EXPECT_EQ(qbtest::read_file(target), "LINES\nnew\n");

    std::vector<std::string> names = files_in(dir.path());
    // Stops the test on a wrong count, since the checks below index up to the fourth name.
    ASSERT_EQ(names.size(), 4u) << ::testing::PrintToString(names);
    EXPECT_EQ(names[0], "doc.qbd");
    // The two newest backups of this document remain: the one just made
    // (holding the old content) and the 2022 one.
    EXPECT_EQ(names[1], "doc_ABCDE_20220101_000000.bak.qbd");
    EXPECT_TRUE(is_backup_name(names[2])) << names[2];
    EXPECT_EQ(qbtest::read_file(dir.File(names[2])), "LINES\nold\n");
    EXPECT_EQ(names[3], "doc_XYZWV_20200101_000000.bak.qbd");

    // A custom backup folder; a missing one falls back to the document's.
    qbtest::TempDir elsewhere;
    // The whole backup goes to the custom folder, which was empty before, so one file is expected
    // there.
    EXPECT_EQ(save(doc, target, false, 5, elsewhere.path()), kSaveOk);
    EXPECT_EQ(files_in(elsewhere.path()).size(), 1u);
    EXPECT_EQ(save(doc, target, false, 5, dir.File("no/such/folder")), kSaveOk);

    // An ID from a file cannot lead the backup out of its folder.
    qbtest::TempDir jail;
    const std::string jailed = jail.File("doc.qbd");
    qbtest::write_file(jailed, "LINES\nold\n");
    // This ID is exactly five characters long, the part used in names. Each becomes "_", so
    // "doc_", five underscores and the separator give "doc" followed by seven underscores, and no
    // path separator is left.
    doc.doc_id = "../..";
    EXPECT_EQ(save(doc, jailed, false, 1), kSaveOk);
    names = files_in(jail.path());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[1].rfind("doc_______", 0), 0u) << names[1];
}

TEST(DocumentFiles, EncryptedTargetsNeedAPassword) {
    Registration reg;
    qbtest::TempDir dir;
    NoteDocument doc;
    add_notes(doc, {"s"});
    // Without a password the controller is asked for one. Getting none cancels the save, and
    // having no controller to ask gives a different result; in neither case may a file appear.
    EXPECT_EQ(save(doc, dir.File("s.qbe")), kSaveCancelled);  // the base controller answers none
    GuiControllerBase* controller = doc.controller;
    doc.controller = nullptr;
    EXPECT_EQ(save(doc, dir.File("s.qbe")), kSaveNoFile);
    doc.controller = controller;
    EXPECT_FALSE(File64::Exists(dir.File("s.qbe")));

    // The given password reaches the format, and adopting stores it in the document too.
    EXPECT_EQ(save(doc, dir.File("s.qbe"), true, 0, "", "secret"), kSaveOk);
    EXPECT_EQ(g_seen.password, "secret");
    EXPECT_EQ(doc.password, "secret");
    // Saving to its own path uses the document's password.
    g_seen.password.clear();
    EXPECT_EQ(save(doc, dir.File("s.qbe"), true, 0, "", "other"), kSaveOk);
    EXPECT_EQ(g_seen.password, "secret");
}

namespace {

// A database format whose saves and backups are recorded.
class DatabaseFormat : public treetest::RecordingFormat {
  public:
    int Load(const std::string&, NoteDocument* doc, int) override {
        document = doc;
        return kLoadOk;
    }
    int Save(const std::string& output, const DocumentWalk&) override {
        calls.push_back("save:" + output.substr(output.rfind('/') + 1));
        qbtest::write_file(output, "db");
        return kSaveOk;
    }
    bool BackupTo(const std::string& target) override {
        calls.push_back("backup:" + target.substr(target.rfind('/') + 1));
        qbtest::write_file(target, "db copy");
        return true;
    }
    bool BackupAsNewDocument(const std::string& target, const std::string& new_id) override {
        // A new ID cannot be predicted, so one of 22 characters that differs from the document's
        // is recorded as "new ID". Anything else is recorded as it is, and a failed comparison
        // then shows it.
        calls.push_back("copy:" + target.substr(target.rfind('/') + 1) + ":" +
                        (new_id.size() == 22 && new_id != document->doc_id ? "new ID" : new_id));
        qbtest::write_file(target, "db copy");
        return true;
    }
    // With the ID "OWNid" this would add "options:OWN" to the calls, so the exact comparison in
    // the test below also proves that no options were written.
    void SaveOptions() override { calls.push_back("options:" + document->doc_id.substr(0, 3)); }
};

// Points at the object made last without owning it; the owner is whoever receives the unique_ptr.
// It must not be used after that owner lets go of the object.
DatabaseFormat* g_database = nullptr;
std::unique_ptr<FormatIO_Base> make_database() {
    auto format = std::make_unique<DatabaseFormat>();
    g_database = format.get();
    return format;
}

}  // namespace

TEST(DocumentFiles, DatabaseFormatsSaveIntoTheirOpenFile) {
    qbtest::TempDir dir;
    FormatRegistry::Instance().Register(kFormatSqlite, make_database);
    const std::string file = dir.File("doc.qbdb");
    qbtest::write_file(file, "db");
    NoteDocument doc;
    ASSERT_EQ(doc.Load(file, "", 0, true, false, -1), kLoadOk);
    // Taken right after the load, because a later save may have the factory make another object
    // and move g_database on.
    DatabaseFormat* own = g_database;
    doc.doc_id = "OWNid";

    // Its own file: the open object saves, no backup before it.
    EXPECT_EQ(save(doc, file, false, 0), kSaveOk);
    // The whole call list is compared, so an extra backup or option write would fail here as well.
    EXPECT_EQ(own->Calls(), "save:doc.qbdb");
    EXPECT_EQ(doc.GetFormatIO(), own);

    // A copy under a new name: the open database is copied and the copy
    // alone gets a new ID; the document and its open database keep theirs
    // (no option row of the document is written).
    own->calls.clear();
    // The open database is copied by the object that holds it, and the ID is passed to the copy
    // instead of being changed in the document first.
    EXPECT_EQ(save(doc, dir.File("copy.qbdb")), kSaveOk);
    EXPECT_EQ(doc.doc_id, "OWNid");
    EXPECT_EQ(own->Calls(), "copy:copy.qbdb:new ID");
    FormatRegistry::Instance().Register(kFormatSqlite, nullptr);
}

namespace {

// Counts events of any kind, because one write can raise several; the test asks just for more than
// none.
int g_changes = 0;
void on_file_changed(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent, gpointer) {
    ++g_changes;
}

}  // namespace

TEST(DocumentFiles, FileMonitorReportsChanges) {
    Registration reg;
    qbtest::TempDir dir;
    const std::string file = dir.File("watched.qbd");
    qbtest::write_file(file, "LINES\none\n");

    // A file monitor delivers its signal in the context that was the thread's default when it was
    // created. The private context therefore has to be pushed before the document starts its
    // monitor, and the loop below must iterate this same context.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    {
        // The inner block ends the document, and any monitor it owns, before the context is popped
        // and released.
        NoteDocument doc;
        ASSERT_EQ(doc.Load(file, "", 0, true, false, -1), kLoadOk);
        EXPECT_FALSE(doc.IsFileMonitorRunning());  // no handler: never started

        NoteDocument::SetFileChangeHandler(on_file_changed);
        doc.StartFileMonitor();
        EXPECT_TRUE(doc.IsFileMonitorRunning());
        g_changes = 0;
        qbtest::write_file(file, "LINES\nchanged elsewhere\n");
        // Waits in steps of 10 ms, at most 500 times, so about five seconds. The iteration does
        // not block, so a missing event ends in a failed check and not in a hang.
        for (int i = 0; i < 500 && g_changes == 0; ++i) {
            g_main_context_iteration(context, FALSE);
            g_usleep(10000);
        }
        EXPECT_GT(g_changes, 0);

        // Saving stops the monitor and starts it again afterwards.
        EXPECT_EQ(save(doc, file), kSaveOk);
        EXPECT_TRUE(doc.IsFileMonitorRunning());
        doc.StopFileMonitor();
        EXPECT_FALSE(doc.IsFileMonitorRunning());

        // Not for other formats, nor when the document forbids it.
        doc.path = dir.File("page.html");
        doc.StartFileMonitor();
        EXPECT_FALSE(doc.IsFileMonitorRunning());
        doc.path = file;
        // The path is valid again at this point, so the flag alone has to keep the monitor from
        // starting.
        doc.file_monitor_allowed = false;
        doc.StartFileMonitor();
        EXPECT_FALSE(doc.IsFileMonitorRunning());
    }
    // The handler is static and shared by all documents; left in place it would start monitors in
    // later tests.
    NoteDocument::SetFileChangeHandler(nullptr);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

TEST(DocumentFiles, BareFileNamesLiveInTheWorkingFolder) {
    Registration reg;
    qbtest::TempDir dir;
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    qbtest::write_file("rel.qbd", "LINES\nold\n");
    NoteDocument doc;
    add_notes(doc, {"new"});
    doc.doc_id = "ABCDEfghijklmnopqrstuv";
    // The name has no folder part, so the output, the replacement and the backup all have to
    // resolve to the current folder.
    EXPECT_EQ(save(doc, "rel.qbd", false, 1), kSaveOk);
    const std::vector<std::string> names = files_in(dir.path());
    // Goes back before the next ASSERT, because a failed one leaves the test at once and the
    // working folder would stay changed for the tests that follow.
    EXPECT_EQ(chdir(previous), 0);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "rel.qbd");
    EXPECT_EQ(names[1].rfind("rel_ABCDE_", 0), 0u);
    EXPECT_EQ(qbtest::read_file(dir.File("rel.qbd")), "LINES\nnew\n");
}

namespace {

// The HTML family's switches as a format object held them when its Load or
// Save ran.
struct Switches {
    bool plain_mode = false;
    bool alternative_type = false;
    bool export_mode = false;
    bool link_warning = false;
    // Compares all four members, so one check covers the switches that must be off as well as
    // those that must be on.
    bool operator==(const Switches&) const = default;
};
Switches g_load_switches;
Switches g_save_switches;

Switches switches_of(const FormatIO_Base& format) {
    // The values fill Switches by position, so this order has to match the order of its members,
    // as do the rows of the table below.
    return {format.plain_mode, format.alternative_type, format.export_mode, format.link_warning};
}

class SwitchRecordingFormat : public LinesFormat {
  public:
    int Load(const std::string& file, NoteDocument* doc, int insert_index) override {
        // Recorded before the inherited method runs, so it shows what the document had set by the
        // time of the call; the same holds for Save.
        g_load_switches = switches_of(*this);
        return LinesFormat::Load(file, doc, insert_index);
    }
    int Save(const std::string& output, const DocumentWalk& walk) override {
        g_save_switches = switches_of(*this);
        return LinesFormat::Save(output, walk);
    }
};

std::unique_ptr<FormatIO_Base> make_switch_recording() {
    return std::make_unique<SwitchRecordingFormat>();
}

}  // namespace

TEST(DocumentFiles, EachCodeGivesItsFormatSettings) {
    qbtest::TempDir dir;
    const int codes[] = {kFormatHtmlAlternative, kFormatHtmlDocument, kFormatHtmlPage};
    // All three codes share one factory, so any difference between the recorded switches comes
    // from the code the file's extension selects and not from the class.
    for (int code : codes) {
        FormatRegistry::Instance().Register(code, make_switch_recording);
    }
    struct {
        const char* file;
        // Reaches the format for exported pages alone: "a.qbd" has the option on and still expects
        // the switch off, while the two page rows follow it.
        bool link_warning;  // the document's export option
        Switches load;
        Switches save;
    } table[] = {
        {"a.hqb", true, {false, true, false, false}, {false, true, false, false}},
        {"a.qbd", true, {}, {}},
        {"a.html", true, {true, false, false, false}, {false, false, true, true}},
        {"b.htm", false, {true, false, false, false}, {false, false, true, false}},
    };
    for (const auto& row : table) {
        const std::string file = dir.File(row.file);
        qbtest::write_file(file, "LINES\none\n");
        NoteDocument doc;
        doc.export_options.link_warning = row.link_warning;
        // No row expects all four switches on, so a load or save that never reached the format
        // would leave this value and fail.
        g_load_switches = Switches{true, true, true, true};
        g_save_switches = Switches{true, true, true, true};
        ASSERT_EQ(doc.Load(file, "", 0, true, false, -1), kLoadOk) << row.file;
        EXPECT_EQ(g_load_switches, row.load) << row.file;
        // The same document is saved to the path it was loaded from. A page is read with
        // plain_mode on and must be written with it off and export_mode on, so the settings have
        // to be worked out again for saving.
        EXPECT_EQ(save(doc, file), kSaveOk) << row.file;
        EXPECT_EQ(g_save_switches, row.save) << row.file;
    }
    for (int code : codes) {
        FormatRegistry::Instance().Register(code, nullptr);
    }
}
