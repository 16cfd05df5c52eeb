/*
 * Drives TaskList, whose entries are static and so shared by the tests of one process. The tests
 * build small documents, enable tasks in them and call TaskList directly, then look at
 * GetEntries(), the number of callbacks or the calls a recording format received. The fixture
 * empties the list before and after a test, since entries left behind would outlive their document
 * and spoil the counts of the next test.
 */
#include "document/task_list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "document/note_document.h"
#include "tree_test_support.h"

using treetest::build;
using treetest::idx;

namespace {

int g_callbacks = 0;
// The callback gets no argument, so the count has to live in a global. SetUp resets it last, after
// its own calls into TaskList.
void count_callback() {
    ++g_callbacks;
}

class TaskListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        TaskList::Clear();
        TaskList::SetReferenceTime(Timestamp());
        g_callbacks = 0;
    }
    void TearDown() override { TaskList::Clear(); }

    // A task due in the future, so it has a next occurrence.
    static void give_task(NoteNode& note) {
        note.task.enabled = true;
        note.task.date_due = Timestamp(Timestamp::Now().GetTime() + 3600, false);
        note.task.date_expire = Timestamp(Timestamp::Now().GetTime() + 7200, false);
    }
};

}  // namespace

TEST_F(TaskListTest, AddUpdateAndClones) {
    NoteDocument doc;
    build(doc, {{"A", "", 0}, {"B", "", 1}, {"C", "", 2}});
    give_task(doc.notes[idx(doc, "A")]);
    doc.notes[idx(doc, "C")].clone_source_id = "A";

    // B has no enabled task, so there is nothing to list and the result is false.
    EXPECT_FALSE(TaskList::UpdateNote(doc, idx(doc, "B"), true, false, count_callback));
    EXPECT_TRUE(TaskList::GetEntries().empty());

    TaskList::AddDocument(doc, count_callback);
    ASSERT_EQ(TaskList::GetEntries().size(), 2u);
    // One call for the whole document, although two entries were added.
    EXPECT_EQ(g_callbacks, 1);
    for (const TaskListEntry& e : TaskList::GetEntries()) {
        EXPECT_EQ(e.document, doc.GetRuntimeID());
        EXPECT_EQ(e.note_id, "A");  // the clone counts under its source
        EXPECT_TRUE(e.next.IsValid());
    }

    // A changed task replaces its entry (the clone's included).
    TaskList::OnTaskChanged(doc, idx(doc, "C"), count_callback);
    EXPECT_EQ(TaskList::GetEntries().size(), 2u);
    EXPECT_EQ(g_callbacks, 3);  // one removal, one new entry with a next time
    TaskList::OnTaskDeleted(doc, idx(doc, "B"), count_callback);
    EXPECT_EQ(g_callbacks, 3);  // nothing removed: no call
}

TEST_F(TaskListTest, RemoveDocumentKeepsTheOthersInOrder) {
    NoteDocument one;
    NoteDocument two;
    build(one, {{"A", "", 0}});
    build(two, {{"X", "", 0}, {"Y", "", 1}});
    give_task(one.notes[0]);
    give_task(two.notes[0]);
    give_task(two.notes[1]);
    // The entries go in as X, A, Y. Removing document one therefore takes out the middle entry,
    // and the order of the two others can be checked.
    TaskList::UpdateNote(two, 0, false, false, nullptr);
    TaskList::UpdateNote(one, 0, false, false, nullptr);
    TaskList::UpdateNote(two, 1, false, false, nullptr);
    TaskList::RemoveDocument(one, count_callback);
    ASSERT_EQ(TaskList::GetEntries().size(), 2u);
    EXPECT_EQ(TaskList::GetEntries()[0].note_id, "X");
    EXPECT_EQ(TaskList::GetEntries()[1].note_id, "Y");
    EXPECT_EQ(g_callbacks, 1);
    TaskList::RenameNote(two, "Y", "Z");
    TaskList::RenameNote(one, "X", "W");  // another document: untouched
    EXPECT_EQ(TaskList::GetEntries()[0].note_id, "X");
    EXPECT_EQ(TaskList::GetEntries()[1].note_id, "Z");
}

TEST_F(TaskListTest, FetchesTheTaskFromADatabaseFormat) {
    NoteDocument doc;
    build(doc, {{"A", "", 0}});
    auto* format = treetest::attach_recorder(doc);
    // The task of A is not enabled in memory, yet adding the document asks the attached format for
    // it. A null callback is accepted.
    TaskList::AddDocument(doc, nullptr);
    EXPECT_EQ(format->Calls(), "fetch:A:0x200");
}
