/*
 * Checks an undo stack by giving it actions that write each Exec, Undo and deletion to a shared
 * string, so one comparison proves both which actions were touched and in what order. An accepted
 * action belongs to the manager, which deletes it when it falls out of the stack; a refused one
 * stays with the caller, who must delete it.
 */
#include "document/undo_actions.h"

#include <gtest/gtest.h>

#include <string>

#include "document_test_support.h"

namespace {

// Records Exec and Undo calls into a shared journal and its own deletion.
class Recorded : public DocActionBase {
  public:
    Recorded(std::string name, std::string* journal) : DocActionBase(1), journal_(journal) {
        SetName(std::move(name));
    }
    // The base part still exists while this body runs, so GetName() is valid here.
    ~Recorded() override {
        *journal_ += '~';
        *journal_ += GetName();
        *journal_ += ' ';
    }
    // Redo shows up as "> ", so it reaches Exec with a false flag.
    void Exec(bool flag) override { *journal_ += GetName() + (flag ? "+ " : "> "); }
    void Undo() override { *journal_ += GetName() + "< "; }

  private:
    std::string* journal_;
};

}  // namespace

TEST(DocActionManager, DepthLimitDropsTheOldest) {
    // Must outlive the manager, because the destructors of its actions append to this string.
    std::string journal;
    DocActionManager undo(50);
    for (int i = 0; i < 51; ++i) {
        ASSERT_TRUE(undo.AddAction(new Recorded(std::to_string(i).insert(0, 1, 'a'), &journal)));
    }
    EXPECT_EQ(undo.GetCount(), 50u);
    EXPECT_EQ(undo.GetPosition(), 50u);
    // Counts the dropped action too: 51 additions, though only 50 remain.
    EXPECT_EQ(undo.GetChangeCounter(), 51);
    // Only the deletion of a0 is recorded, so adding an action does not call Exec.
    EXPECT_EQ(journal, "~a0 ");
    EXPECT_EQ(undo.GetAction(0)->GetName(), "a1");
    EXPECT_EQ(undo.GetAction(50), nullptr);
    EXPECT_EQ(undo.GetCurrentAction()->GetName(), "a50");
}

TEST(DocActionManager, UndoRedoAndTheRedoTail) {
    std::string journal;
    DocActionManager undo(50);
    EXPECT_EQ(undo.GetCurrentAction(), nullptr);
    for (const char* name : {"a", "b", "c"}) {
        undo.AddAction(new Recorded(name, &journal));
    }
    undo.Undo();
    undo.Redo();
    EXPECT_EQ(undo.GetPosition(), 3u);
    EXPECT_EQ(undo.GetChangeCounter(), 3);
    EXPECT_EQ(journal, "c< c> ");

    journal.clear();
    undo.Undo();
    undo.Undo();
    EXPECT_TRUE(undo.CanRedo());
    // Two undos moved the position from 3 to 1, so b and c are the redo tail; adding d deletes
    // them, b first, and leaves a and d.
    undo.AddAction(new Recorded("d", &journal));
    EXPECT_EQ(journal, "c< b< ~b ~c ");
    EXPECT_FALSE(undo.CanRedo());
    EXPECT_EQ(undo.GetCount(), 2u);
    EXPECT_EQ(undo.GetAction(1)->GetName(), "d");

    undo.Undo();
    undo.Undo();
    EXPECT_FALSE(undo.CanUndo());
    EXPECT_EQ(undo.GetCurrentAction(), nullptr);
    undo.Undo();  // nothing to undo: nothing happens
    EXPECT_EQ(undo.GetPosition(), 0u);

    journal.clear();
    undo.Clear();
    EXPECT_EQ(journal, "~a ~d ");
    EXPECT_EQ(undo.GetChangeCounter(), 0);
    DocActionManager empty(5);
    empty.Clear();
    EXPECT_EQ(empty.GetChangeCounter(), 0);
}

TEST(DocActionManager, GroupModeCollectsIntoTheCurrentComposite) {
    doctest::LogCapture log;
    std::string journal;
    DocActionManager undo(50);
    undo.SetGroupMode(true);
    Recorded* orphan = new Recorded("x", &journal);
    EXPECT_FALSE(undo.AddAction(orphan));  // no composite yet: the caller keeps it
    delete orphan;
    journal.clear();

    undo.SetGroupMode(false);
    // The composite goes in with group mode off and becomes the current action; the next three
    // land inside it, so count and change counter stay at 1.
    undo.AddAction(new DocActionMulti);
    undo.SetGroupMode(true);
    for (const char* name : {"1", "2", "3"}) {
        undo.AddAction(new Recorded(name, &journal));
    }
    undo.SetGroupMode(false);
    EXPECT_EQ(undo.GetCount(), 1u);
    EXPECT_EQ(undo.GetChangeCounter(), 1);

    undo.Undo();
    // Children are undone last to first and redone first to last.
    EXPECT_EQ(journal, "3< 2< 1< ");
    EXPECT_TRUE(log.Contains("MultiAction undo done."));
    journal.clear();
    undo.Redo();
    EXPECT_EQ(journal, "1> 2> 3> ");

    // A composite only takes actions while it is the current one.
    undo.AddAction(new Recorded("plain", &journal));
    undo.SetGroupMode(true);
    Recorded* refused = new Recorded("r", &journal);
    EXPECT_FALSE(undo.AddAction(refused));
    delete refused;
}
