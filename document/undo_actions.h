#pragma once

// The undo stack of a document and the base of undoable changes.
//
// A host derives its changes from DocActionBase; several changes form one
// step as a DocActionMulti. DocActionManager owns every action it holds
// exactly once. Invariant: position <= GetCount() <= depth limit; the actions
// before the position are done (undoable), those from it on are undone
// (redoable).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

constexpr int kDocActionMulti = 6;

class DocActionBase {
  public:
    explicit DocActionBase(int kind) : kind_(kind) {}
    virtual ~DocActionBase() = default;
    DocActionBase(const DocActionBase&) = delete;
    DocActionBase& operator=(const DocActionBase&) = delete;

    // Performs the change (again). The manager's redo passes false.
    virtual void Exec(bool flag) = 0;
    virtual void Undo() = 0;
    virtual void Noop() {}

    int GetKind() const { return kind_; }
    const std::string& GetName() const { return name_; }
    void SetName(const std::string& name) { name_ = name; }

  private:
    int kind_;
    std::string name_;
};

// Several actions done and undone as one step; owns them.
class DocActionMulti : public DocActionBase {
  public:
    DocActionMulti() : DocActionBase(kDocActionMulti) {}

    // Takes ownership; null is ignored.
    void Add(DocActionBase* action);
    int GetCount() const { return static_cast<int>(actions_.size()); }

    // Every action, first to last.
    void Exec(bool flag) override;
    // Every action, last to first.
    void Undo() override;

  private:
    std::vector<std::unique_ptr<DocActionBase>> actions_;
};

class DocActionManager {
  public:
    explicit DocActionManager(uint64_t depth_limit) : depth_limit_(depth_limit) {}
    virtual ~DocActionManager() = default;
    DocActionManager(const DocActionManager&) = delete;
    DocActionManager& operator=(const DocActionManager&) = delete;

    // Takes the action. Outside group mode it drops the redo tail, appends,
    // and past the depth limit deletes the oldest. In group mode it goes into
    // the current action, which must be a DocActionMulti; without one the
    // manager does not take it and returns false (the caller keeps it).
    bool AddAction(DocActionBase* action);
    void Undo();
    void Redo();
    bool CanUndo() const { return position_ > 0; }
    bool CanRedo() const { return position_ < actions_.size(); }
    // Deletes the undone actions.
    void DropRedoTail();
    // Deletes every action; the counter becomes 0. Group mode and limit stay.
    void Clear();
    // Null for an index past the end.
    DocActionBase* GetAction(uint64_t index) const;
    // The action the next Undo would revert; null when none.
    DocActionBase* GetCurrentAction() const;
    void SetGroupMode(bool on) { group_mode_ = on; }
    bool GetGroupMode() const { return group_mode_; }

    uint64_t GetCount() const { return actions_.size(); }
    uint64_t GetPosition() const { return position_; }
    uint64_t GetDepthLimit() const { return depth_limit_; }
    // +1 per added or redone action, -1 per undone one, 0 after Clear.
    int64_t GetChangeCounter() const { return counter_; }

  private:
    std::vector<std::unique_ptr<DocActionBase>> actions_;  // index 0 the oldest
    uint64_t position_ = 0;
    uint64_t depth_limit_;
    bool group_mode_ = false;
    int64_t counter_ = 0;
};
