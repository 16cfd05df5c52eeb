/*
 * Keeps a linear history: one vector of owned actions split by a position, done ones before it and
 * undone ones from it on. Undo and redo move the position across one action, while adding outside
 * group mode first cuts off the undone part.
 */
#include "document/undo_actions.h"

#include <cassert>

#include "foundation/debug_log.h"

void DocActionMulti::Add(DocActionBase* action) {
    if (action) {
        actions_.emplace_back(action);
    }
}

void DocActionMulti::Exec(bool flag) {
    for (auto& action : actions_) {
        action->Exec(flag);
    }
}

void DocActionMulti::Undo() {
    // Backwards, since a later action may build on the state an earlier one left.
    for (auto it = actions_.rbegin(); it != actions_.rend(); ++it) {
        (*it)->Undo();
    }
    debug_log(5, "MultiAction undo done.\n");
}

bool DocActionManager::AddAction(DocActionBase* action) {
    if (!action) {
        return false;
    }
    if (group_mode_) {
        // A host action may use kind kDocActionMulti too; only a real
        // composite takes it.
        auto* multi = dynamic_cast<DocActionMulti*>(GetCurrentAction());
        // Also null when nothing is done yet, because a dynamic_cast of null gives null.
        if (!multi) {
            return false;
        }
        multi->Add(action);
        return true;
    }
    // With three actions and position 1, two are deleted, so the new one lands at index 1 and the
    // position becomes 2.
    DropRedoTail();
    actions_.emplace_back(action);
    ++position_;
    ++counter_;
    if (actions_.size() > depth_limit_) {
        actions_.erase(actions_.begin());
        // Erasing the front shifts every index down by one; the counter stays, as it tracks
        // changes rather than held actions.
        --position_;
    }
    assert(position_ == actions_.size() && actions_.size() <= depth_limit_);
    return true;
}

void DocActionManager::Undo() {
    if (!CanUndo()) {
        return;
    }
    assert(position_ <= actions_.size());
    --position_;
    actions_[position_]->Undo();
    --counter_;
}

void DocActionManager::Redo() {
    if (!CanRedo()) {
        return;
    }
    actions_[position_]->Exec(false);
    ++position_;
    ++counter_;
}

void DocActionManager::DropRedoTail() {
    if (CanRedo()) {
        actions_.resize(position_);
    }
}

void DocActionManager::Clear() {
    actions_.clear();
    position_ = 0;
    counter_ = 0;
}

DocActionBase* DocActionManager::GetAction(uint64_t index) const {
    return index < actions_.size() ? actions_[index].get() : nullptr;
}

DocActionBase* DocActionManager::GetCurrentAction() const {
    if (position_ == 0 || position_ > actions_.size()) {
        return nullptr;
    }
    return actions_[position_ - 1].get();
}
