/*
 * Checks the conversion of single notes and whole branches to HTML and back, and that it leaves
 * shared state alone. Text exported from a small two-note document is fed to the import functions,
 * so each import case relies on the export before it. The document's export options, its clone
 * flag and the global progress counters are compared before and after.
 */
#include "server/note_html.h"

#include <gtest/gtest.h>

#include <string>

#include "document/note_document.h"
#include "foundation/progress.h"
#include "tests/server/stored_document_support.h"

namespace {

// A note with one child, and the text of both as a document.
struct TwoNotes {
    NoteDocument doc;
    int parent = -1;
    int child = -1;
    TwoNotes() {
        parent = qbtest::add_note(doc, "", "Parent", "parent text");
        // The parent has to be added first, since the child is attached through the parent's ID.
        child = qbtest::add_note(doc, doc.notes[parent].id, "Child", "child text");
    }
};

// Sets the progress counters while it lives, and puts them back after.
struct ProgressValues {
    ProgressValues(int total, int current)
        : old_total(g_progress_total_size.load()), old_current(g_progress_current_size.load()) {
        g_progress_total_size = total;
        g_progress_current_size = current;
    }
    // Runs also when a failed ASSERT leaves the test early, so later tests don't inherit these
    // counters.
    ~ProgressValues() {
        g_progress_total_size = old_total;
        g_progress_current_size = old_current;
    }
    int old_total, old_current;
};

TEST(NoteHtml, ExportsLeaveOptionsAndProgressAsTheyWere) {
    TwoNotes two;
    AttachmentInfo attachment;
    attachment.title = "a.bin";
    attachment.data = "attachment bytes";
    // Matches the 16 characters of the data above.
    attachment.size = 16;
    two.doc.notes[two.parent].attachments.push_back(attachment);
    two.doc.notes[two.parent].has_attachments = true;
    // Two unequal, nonzero values, so a counter that was reset or swapped would show up in the
    // checks below.
    ProgressValues progress(1234, 567);

    std::string note;
    // The third argument asks for the body only, the fourth leaves attachments out; the second
    // export below flips both.
    ASSERT_TRUE(export_note_html(two.doc, two.parent, false, true, note));
    EXPECT_NE(note.find("parent text"), std::string::npos);
    EXPECT_EQ(note.find("child text"), std::string::npos) << "the note alone";
    EXPECT_EQ(note.find("a.bin"), std::string::npos) << "without attachments";
    EXPECT_FALSE(two.doc.export_options.no_attachments);
    EXPECT_FALSE(two.doc.export_options.body_only);

    std::string body_only;
    ASSERT_TRUE(export_note_html(two.doc, two.parent, true, false, body_only));
    EXPECT_EQ(body_only.find("</HTML>"), std::string::npos);
    // The full export does have the closing tag, which gives its absence from the body-only text a
    // meaning.
    EXPECT_NE(note.find("</HTML>"), std::string::npos);
    EXPECT_FALSE(two.doc.export_options.body_only);

    std::string branch;
    ASSERT_TRUE(export_branch_html(two.doc, two.parent, branch));
    EXPECT_NE(branch.find("child text"), std::string::npos);
    EXPECT_NE(branch.find("a.bin"), std::string::npos) << "the document's own options";

    EXPECT_EQ(g_progress_total_size.load(), 1234);
    EXPECT_EQ(g_progress_current_size.load(), 567);

    NoteNode target;
    ASSERT_TRUE(import_note_html(target, branch, false));
    EXPECT_EQ(g_progress_total_size.load(), 1234);
    EXPECT_EQ(g_progress_current_size.load(), 567);
}

TEST(NoteHtml, ImportTakesTheFirstNoteWhole) {
    TwoNotes two;
    // A fixed time, so the check below can't be met by the time of the import.
    two.doc.notes[two.child].date_modified = 1234567;
    std::string branch;
    ASSERT_TRUE(export_branch_html(two.doc, two.child, branch));
    NoteNode target;
    ASSERT_TRUE(import_note_html(target, branch, false));
    EXPECT_EQ(target.id, two.doc.notes[two.child].id);
    EXPECT_EQ(target.title, "Child");
    EXPECT_EQ(target.rich_text.GetText(), "child text");
    EXPECT_EQ(target.date_modified, 1234567);

    // Now the text holds parent and child, and the target still carries the child's data from the
    // import above.
    ASSERT_TRUE(export_branch_html(two.doc, two.parent, branch));
    ASSERT_TRUE(import_note_html(target, branch, false));
    EXPECT_EQ(target.title, "Parent") << "the first of several";

    for (const std::string& text : {std::string(), std::string("no document at all"),
                                    std::string("<HTML><BODY></BODY></HTML>")}) {
        NoteNode untouched;
        untouched.SetTitle("kept");
        EXPECT_FALSE(import_note_html(untouched, text, false)) << text;
        EXPECT_EQ(untouched.title, "kept");
    }

    // The same two-note text gives both notes when read into a document, where the single-note
    // import took one.
    NoteDocument into;
    EXPECT_TRUE(import_html_into_document(into, branch, false));
    EXPECT_EQ(into.GetNoteCount(), 2);
}

TEST(NoteHtml, KeepClonesScopeRestoresTheFlag) {
    NoteDocument doc;
    {
        KeepClonesScope scope(doc);
        EXPECT_TRUE(doc.keep_clones);
    }
    EXPECT_FALSE(doc.keep_clones);
    // Starting from true tells restoring the earlier value apart from merely clearing the flag.
    doc.keep_clones = true;
    { KeepClonesScope scope(doc); }
    EXPECT_TRUE(doc.keep_clones);
}

}  // namespace
