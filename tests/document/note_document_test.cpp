/*
 * These tests pin how a NoteDocument keeps its vector of notes, its id and child maps, and its
 * link to a storage format in step. A typical case builds a small tree with build or build_abc,
 * makes one change, then compares either the tree printed as a string or individual fields. Where
 * a test attaches a recorder, the document gains a format that logs fetches, which switches
 * lookups and deselection to their database behaviour. Since runtime ids and picture reference
 * counts are shared by the whole process, the tests compare them with a value read earlier rather
 * than with fixed numbers.
 */
#include "document/note_document.h"

#include <gtest/gtest.h>

#include <string>

#include "document/pix_memory_manager.h"
#include "document_test_support.h"
#include "tree_test_support.h"

using treetest::build;
using treetest::build_abc;
using treetest::idx;

TEST(NoteDocument, NewDocumentDefaults) {
    NoteDocument first;
    NoteDocument doc;
    // Runtime ids are handed out one after another, so this holds only while no other document is
    // constructed between the two declarations above.
    EXPECT_EQ(doc.GetRuntimeID(), first.GetRuntimeID() + 1);
    EXPECT_TRUE(doc.IsEmpty());
    EXPECT_EQ(doc.GetNoteCount(), 0);
    EXPECT_EQ(doc.doc_id.size(), 22u);
    EXPECT_NE(doc.doc_id, first.doc_id);
    EXPECT_EQ(doc.last_note_index, -1);
    EXPECT_EQ(doc.current_note_index, -1);
    EXPECT_EQ(doc.export_options.tab_width, 4);
    EXPECT_TRUE(doc.export_options.link_warning);
    EXPECT_TRUE(doc.export_options.write_bookmarks);
    EXPECT_FALSE(doc.modified);
    EXPECT_EQ(doc.GetModificationCount(), 0);
    EXPECT_EQ(doc.controller, GuiControllerBase::Default());
    EXPECT_EQ(doc.GetFormatIO(), nullptr);
    EXPECT_EQ(doc.GetFormat(), 0);
    EXPECT_EQ(doc.undo.GetDepthLimit(), 50u);
}

TEST(NoteDocument, ClearKeepsFileAndOptionsAndRenewsTheId) {
    NoteDocument doc;
    build_abc(doc);
    doc.path = "/tmp/x.qbd";
    doc.password = "secret";
    doc.read_only = true;
    doc.export_options.body_only = true;
    doc.export_options.linked_docs_as_html = true;
    doc.title = "T";
    doc.custom_properties.push_back({"a", "b"});
    doc.bookmarks.Add("bm", "A", -1);
    doc.deleted_note_ids.insert("Z");
    // Set before Clear so that the last check can tell a kept flag from a fresh document's false.
    doc.SetModified(true);
    treetest::attach_recorder(doc);
    const std::string old_id = doc.doc_id;

    doc.Clear();
    EXPECT_TRUE(doc.IsEmpty());
    EXPECT_TRUE(doc.id_map.empty());
    EXPECT_TRUE(doc.child_counts.empty());
    EXPECT_TRUE(doc.child_map.empty());
    EXPECT_TRUE(doc.recursive_to_note.empty());
    EXPECT_NE(doc.doc_id, old_id);
    EXPECT_TRUE(doc.title.empty());
    EXPECT_TRUE(doc.custom_properties.empty());
    EXPECT_EQ(doc.bookmarks.GetCount(), 0);
    EXPECT_TRUE(doc.deleted_note_ids.empty());
    // Clear treats the export options unevenly: this one returns to false, while body_only, set
    // alongside it, survives.
    EXPECT_FALSE(doc.export_options.linked_docs_as_html);
    // Kept:
    EXPECT_EQ(doc.path, "/tmp/x.qbd");
    EXPECT_EQ(doc.password, "secret");
    EXPECT_TRUE(doc.read_only);
    EXPECT_TRUE(doc.export_options.body_only);
    EXPECT_NE(doc.GetFormatIO(), nullptr);
    EXPECT_TRUE(doc.modified);
}

TEST(NoteDocument, CloseDropsFormatPathAndPassword) {
    NoteDocument doc;
    build_abc(doc);
    doc.path = "/tmp/x.qbd";
    doc.password = "secret";
    treetest::attach_recorder(doc);
    doc.SetModified(true);
    // Unlike Clear, this also lets go of the format, path and password and resets the modified
    // flag, although the flag was set just before.
    doc.Close(true);
    EXPECT_EQ(doc.GetFormatIO(), nullptr);
    EXPECT_TRUE(doc.path.empty());
    EXPECT_TRUE(doc.password.empty());
    EXPECT_FALSE(doc.modified);
    EXPECT_TRUE(doc.IsEmpty());
}

TEST(NoteDocument, SetModifiedCountsUntilCleared) {
    NoteDocument doc;
    doc.SetModified(true);
    // MarkModified counts like SetModified(true) and returns true, so the two calls together give
    // 2.
    EXPECT_TRUE(doc.MarkModified());
    EXPECT_EQ(doc.GetModificationCount(), 2);
    doc.SetModified(false);
    EXPECT_FALSE(doc.modified);
    EXPECT_EQ(doc.GetModificationCount(), 0);
}

TEST(NoteDocument, CopyTakesDataButNoFormatAndNoUndo) {
    // The smallest possible undo action, there just to give the source a non-empty undo list whose
    // absence in the copy can be checked.
    struct Nop : DocActionBase {
        Nop() : DocActionBase(1) {}
        void Exec(bool) override {}
        void Undo() override {}
    };
    NoteDocument doc;
    build_abc(doc);
    doc.bookmarks.Add("bm", "A1", -1);
    doc.history.Visit("A");
    doc.undo.AddAction(new Nop);
    treetest::attach_recorder(doc);

    NoteDocument copy(doc);
    // A copy shares the runtime id of its source, so that id cannot tell the two apart.
    EXPECT_EQ(copy.GetRuntimeID(), doc.GetRuntimeID());
    EXPECT_EQ(copy.doc_id, doc.doc_id);
    // shape prints children in braces after their parent and siblings separated by spaces;
    // vector_order below prints the flat order of the notes vector.
    EXPECT_EQ(treetest::shape(copy), "A{A1 A2} B");
    EXPECT_EQ(copy.bookmarks, doc.bookmarks);
    EXPECT_EQ(copy.history.GetCurrentID(), "A");
    EXPECT_EQ(copy.GetFormatIO(), nullptr);
    EXPECT_EQ(copy.undo.GetCount(), 0u);

    NoteDocument other;
    // Assignment has to follow the same rule as the copy constructor and leave the format behind.
    other = doc;
    EXPECT_EQ(treetest::vector_order(other), "A A1 A2 B");
    EXPECT_EQ(other.GetFormatIO(), nullptr);
    treetest::expect_consistent(other);
}

TEST(NoteDocument, RebuildIDMapsLogsAnIdMetTwiceAndTheLaterWins) {
    doctest::LogCapture log;
    NoteDocument doc;
    // Entries are id, parent id and position. The second "A" sits at vector index 2, under B, and
    // replaces index 0 in the id map.
    build(doc, {{"A", "", 0}, {"B", "", 1}, {"A", "B", 0}});
    EXPECT_TRUE(log.Contains("Hash value the same for two different notes (ID2=A)!"));
    EXPECT_EQ(idx(doc, "A"), 2);
}

TEST(NoteDocument, AssignNodesMakesTheFirstNoteTopLevel) {
    NoteDocument doc;
    std::vector<NoteNode> notes(2);
    notes[0].id = "X";
    // No note has this id, and position 3 would leave a gap. AssignNodes must still make the note
    // a root, or it and its child Y would be unreachable from the top.
    notes[0].parent_id = "gone";
    notes[0].position = 3;
    notes[1].id = "Y";
    notes[1].parent_id = "X";
    notes[1].position = 0;
    doc.AssignNodes(notes);
    EXPECT_EQ(treetest::shape(doc), "X{Y}");
    EXPECT_EQ(doc.ChildCount(""), 1);
    treetest::expect_consistent(doc);
}

TEST(NoteDocument, ChildLookups) {
    doctest::LogCapture log;
    NoteDocument doc;
    build_abc(doc);
    DocumentIterator it(doc);
    EXPECT_EQ(it.GetChildCount(""), 2);  // the top level counts under ""
    EXPECT_EQ(it.GetChildCount("A1"), 0);
    EXPECT_EQ(it.GetChildCount("unknown"), 0);
    EXPECT_EQ(it.GetChildIdx("A", -1), -1);
    // This has to run before the next lookup, because the capture accumulates messages. Position
    // -1 fails silently, whereas position 2, just past A's children 0 and 1, is logged.
    EXPECT_FALSE(log.Contains("failed to find child idx"));
    EXPECT_EQ(it.GetChildIdx("A", 2), -1);
    EXPECT_TRUE(log.Contains("GetChildIdx: failed to find child idx (A, 2)"));
    EXPECT_EQ(it.GetChildIdx("A", 1), idx(doc, "A2"));
}

TEST(NoteDocument, ResolveCloneAndCheckClones) {
    doctest::LogCapture log;
    NoteDocument doc;
    build(doc, {{"S", "", 0}, {"C", "", 1}, {"D", "", 2}});
    doc.notes[1].clone_source_id = "S";
    doc.notes[2].clone_source_id = "gone";
    // A value that no lookup returns, so the checks prove that the output index is really written.
    int out = -5;
    EXPECT_EQ(doc.ResolveClone(1, &out), &doc.notes[0]);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(doc.ResolveClone(0, &out), &doc.notes[0]);
    // A clone whose source is missing resolves to itself, as does a note that is no clone. An
    // index outside the vector gives null and -1.
    EXPECT_EQ(doc.ResolveClone(2, &out), &doc.notes[2]);
    EXPECT_EQ(out, 2);
    EXPECT_TRUE(log.Contains("Note:'D'(D) is a clone of non-existing note:'gone'"));
    EXPECT_EQ(doc.ResolveClone(9, &out), nullptr);
    EXPECT_EQ(out, -1);

    doc.CheckClones();
    doc.CheckClones();
    // Each run adds to the count instead of starting afresh, so two runs leave 2.
    EXPECT_EQ(doc.notes[0].clone_ids.at("C"), 2);
    EXPECT_TRUE(log.Contains("Note (D)'D' is a clone of non-existing note (gone)"));
}

TEST(NoteDocument, GetNodeFetchesFromADatabaseFormat) {
    NoteDocument doc;
    build(doc, {{"S", "", 0}, {"C", "", 1}});
    doc.notes[1].clone_source_id = "S";
    EXPECT_EQ(doc.GetNode(1, kFieldText, true), &doc.notes[0]);  // no format: no fetch
    auto* format = treetest::attach_recorder(doc);
    EXPECT_EQ(doc.GetNode(1, kFieldText | kFieldLinks, true), &doc.notes[0]);
    EXPECT_EQ(doc.GetNode(1, kFieldTask, false), &doc.notes[1]);
    EXPECT_EQ(doc.GetNode(7, kFieldTask, false), nullptr);
    // The first fetch goes to the source S with both field bits in one mask; the second stays on C
    // because clones are not resolved. The out-of-range index 7 adds no fetch.
    EXPECT_EQ(format->Calls(), "fetch:S:0x11 fetch:C:0x200");
}

TEST(NoteDocument, OnNoteDeselectedReleasesPicturesOrContents) {
    NoteDocument doc;
    build(doc, {{"S", "", 0}, {"C", "", 1}});
    doc.notes[1].clone_source_id = "S";
    PixInfo pic;
    pic.pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 4, 4);
    pic.bytes = "png bytes";
    doc.notes[0].rich_text.pictures.Push(pic);
    PixMemoryManager::AddRef(pic.pixbuf);  // a second holder keeps it alive
    // Read after both holders are counted, so the checks below can be relative to it.
    const int refs = PixMemoryManager::GetRefCount(pic.pixbuf);

    // No current note: without clone resolution nothing happens.
    doc.OnNoteDeselected(1, false);
    EXPECT_EQ(PixMemoryManager::GetRefCount(pic.pixbuf), refs);
    // The current note itself is never released.
    doc.current_note_index = 0;
    // Note 1 resolves to note 0, which is current here, so the pictures still in use must stay.
    doc.OnNoteDeselected(1, true);
    EXPECT_EQ(PixMemoryManager::GetRefCount(pic.pixbuf), refs);
    // With clone resolution the source's pictures drop their pixels.
    doc.current_note_index = -1;
    doc.OnNoteDeselected(1, true);
    EXPECT_EQ(PixMemoryManager::GetRefCount(pic.pixbuf), refs - 1);
    EXPECT_EQ(doc.notes[0].rich_text.pictures[0].pixbuf, nullptr);
    // The encoded bytes remain, so the pixels can be decoded again later.
    EXPECT_EQ(doc.notes[0].rich_text.pictures[0].bytes, "png bytes");
    PixMemoryManager::RemoveRef(pic.pixbuf);

    // A database format's note drops its loaded contents instead.
    treetest::attach_recorder(doc);
    // The text is put on the clone itself: its own contents are dropped even with clone resolution
    // on.
    doc.notes[1].rich_text.SetText("loaded");
    doc.OnNoteDeselected(1, true);
    EXPECT_TRUE(doc.notes[1].rich_text.GetText().empty());
}

TEST(NoteDocument, RecursiveIndexOfANoteInsertedAtTheTop) {
    NoteDocument doc;
    build_abc(doc);
    const int top = doc.InsertNote("", 0);
    EXPECT_EQ(top, 4);  // last in the vector
    DocumentIterator it(doc);
    EXPECT_EQ(it.GetRecursiveIdx(top), 0);  // first in the tree
    EXPECT_EQ(it.GetIdxFromRecursiveIdx(0), top);
    // Depth first, the order is now the new note, A, A1, A2, B, which puts B at 4 although its
    // vector index is still 3.
    EXPECT_EQ(it.GetRecursiveIdx(idx(doc, "B")), 4);
    treetest::expect_consistent(doc);
}

TEST(NoteDocument, WipePasswordEmptiesTheText) {
    std::string secret = "hunter2";
    NoteDocument::WipePassword(secret);
    EXPECT_TRUE(secret.empty());
}
