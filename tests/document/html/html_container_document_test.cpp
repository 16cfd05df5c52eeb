// The ".qbz" and ".qbe" formats reached through NoteDocument::Load and Save:
// round trips, saves over an existing file, files cut short, the repairs
// after reading (the same as for ".qbd"), and saves that fail on a write
// error.

#include <gtest/gtest.h>

#include <string>

#include "html_container_test_support.h"
#include "html_round_trip_support.h"

namespace {

const std::string kPassword = "doc password";

int save(NoteDocument& doc, const std::string& path, bool adopt = false) {
    doc.report_progress = false;
    return doc.Save(path, htmltest::walk_all(doc), adopt, 0, "", kPassword, 0, 0, true);
}

int load(NoteDocument& doc, const std::string& path, const std::string& password = kPassword) {
    doc.report_progress = false;
    return doc.Load(path, password, 0, true, false, -1);
}

}  // namespace

TEST(HtmlContainerDocument, SavesAndLoadsThroughTheDocument) {
    container::Registration registration;
    qbtest::TempDir dir;
    NoteDocument original;
    roundtrip::build(original);
    for (const char* name : {"doc.qbz", "doc.qbe"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.File(name);
        ASSERT_EQ(save(original, path), 0);
        NoteDocument copy;
        ASSERT_EQ(load(copy, path), 0);
        roundtrip::expect_same_document(original, copy);
        EXPECT_EQ(copy.GetFormat(), NoteDocument::GetFormatFromExtension(path));
        EXPECT_FALSE(copy.newer_format);
        EXPECT_EQ(copy.path, path);

        // Saved over its own file: replaced whole, and the document keeps
        // the new file under its shared lock.
        htmltest::add_note(copy, "NOTE0000000000000000NEW", "", "added");
        ASSERT_EQ(save(copy, path, true), 0);
        EXPECT_FALSE(File64::Exists(path + ".part"));
        ASSERT_NE(copy.GetFormatIO()->GetKeptFile(), nullptr);
        EXPECT_EQ(copy.GetFormatIO()->GetKeptFile()->GetPath(), path);
        EXPECT_TRUE(copy.GetFormatIO()->GetKeptFile()->IsLocked());
        NoteDocument again;
        ASSERT_EQ(load(again, path), 0);
        EXPECT_EQ(again.GetNoteCount(), original.GetNoteCount() + 1);

        // Cut short, the file gives an empty document, not part of one.
        const std::string good = qbtest::read_file(path);
        qbtest::write_file(path, good.substr(0, good.size() - 16));
        NoteDocument cut;
        EXPECT_EQ(load(cut, path), 5);
        EXPECT_EQ(cut.GetNoteCount(), 0);
        EXPECT_TRUE(cut.path.empty());
        EXPECT_TRUE(cut.bookmarks.GetCount() == 0 && cut.custom_properties.empty());
    }
    NoteDocument refused;
    EXPECT_EQ(load(refused, dir.File("doc.qbe"), "wrong"), 3);
    EXPECT_EQ(refused.GetNoteCount(), 0);
    EXPECT_TRUE(refused.path.empty());
}

// The same damaged text read as ".qbd", ".qbz" and ".qbe" gives the same
// document: each load runs the repairs after reading.
TEST(HtmlContainerDocument, LoadsRepairLikeTheQbdLoad) {
    container::Registration registration;
    qbtest::TempDir dir;
    // Two notes with one ID, a link to that ID, unbalanced formatting.
    const std::string html =
        htmltest::qbd(htmltest::note("NOTE00000000000000000A", "First", "<B>bold <I>open") +
                      htmltest::note("NOTE00000000000000000A", "Second",
                                     "<A href=\"#NOTE00000000000000000A\">link</A> </U>end") +
                      htmltest::note("NOTE00000000000000000C", "Third", "x"));
    qbtest::write_file(dir.File("doc.qbd"), html);
    const std::string stream = container::zlib_compress(dir, html);
    qbtest::write_file(dir.File("doc.qbz"), container::qbz_file(stream, stream.size()));
    qbtest::write_file(dir.File("doc.qbe"), container::qbe_file(3, kPassword, html, stream));

    NoteDocument plain;
    ASSERT_EQ(load(plain, dir.File("doc.qbd"), ""), 0);
    ASSERT_EQ(plain.GetNoteCount(), 3);
    ASSERT_NE(plain.notes[0].id, plain.notes[1].id) << "the duplicate ID was replaced";
    for (const char* name : {"doc.qbz", "doc.qbe"}) {
        SCOPED_TRACE(name);
        NoteDocument doc;
        ASSERT_EQ(load(doc, dir.File(name)), 0);
        ASSERT_EQ(doc.GetNoteCount(), plain.GetNoteCount());
        EXPECT_EQ(doc.notes[0].id, plain.notes[0].id);
        EXPECT_NE(doc.notes[1].id, doc.notes[0].id);
        for (int i = 0; i < doc.GetNoteCount(); ++i) {
            EXPECT_EQ(doc.notes[i].title, plain.notes[i].title);
            EXPECT_EQ(doc.notes[i].rich_text.GetText(), plain.notes[i].rich_text.GetText());
            EXPECT_EQ(doctest::show(doc.notes[i].rich_text.formatting),
                      doctest::show(plain.notes[i].rich_text.formatting));
            // Links name the same notes (IDs made by the repair differ).
            const LinkInfoList& links = doc.notes[i].rich_text.links;
            const LinkInfoList& plain_links = plain.notes[i].rich_text.links;
            ASSERT_EQ(links.GetCount(), plain_links.GetCount());
            for (int k = 0; k < links.GetCount(); ++k) {
                EXPECT_EQ(doc.GetIdxFromID(links[k].note_id),
                          plain.GetIdxFromID(plain_links[k].note_id));
            }
        }
        EXPECT_EQ(plain.GetIdxFromID(plain.notes[1].rich_text.links[0].note_id), 1)
            << "the link to the taken ID follows the renamed note";
    }
}

// A write error anywhere (header or body) answers 10 and leaves no file; a
// save over an existing file leaves that file as it was.
TEST(HtmlContainerDocument, WriteErrorsFailTheSaveAndRemoveTheOutput) {
    container::Registration registration;
    qbtest::TempDir dir;
    NoteDocument doc;
    roundtrip::build(doc);
    struct Case {
        const char* name;
        rlim_t limit;
    };
    // Headers are 29 (".qbz") and 52 (".qbe") bytes long.
    const Case cases[] = {{"in the header", 20}, {"in the body", 200}};
    for (const char* name : {"doc.qbz", "doc.qbe"}) {
        const std::string path = dir.File(name);
        const bool zlib = std::string(name) == "doc.qbz";
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(name) + " " + c.name);
            // In a child process: the file size limit is the process's.
            EXPECT_TRUE(qbtest::run_with_file_size_limit(c.limit, [&] {
                FormatIO_ZlibHTML zlib_format;
                FormatIO_EncHTML enc_format;
                enc_format.SetPassword(kPassword);
                FormatIO_Base& format = zlib ? static_cast<FormatIO_Base&>(zlib_format)
                                             : static_cast<FormatIO_Base&>(enc_format);
                format.report_progress = false;
                return format.Save(path, htmltest::walk_all(doc)) == 10 && !File64::Exists(path);
            }));
            EXPECT_FALSE(File64::Exists(path));
        }

        ASSERT_EQ(save(doc, path), 0);
        const std::string before = qbtest::read_file(path);
        EXPECT_TRUE(qbtest::run_with_file_size_limit(before.size() / 2, [&] {
            return save(doc, path) == 10 && !File64::Exists(path + ".part");
        }));
        EXPECT_EQ(qbtest::read_file(path), before);
        EXPECT_FALSE(File64::Exists(path + ".part"));
    }
}
