#include "net/turn_keeper.h"

#include <algorithm>
#include <cassert>
#include <climits>

TurnKeeper::TurnKeeper(int64_t head_start, const std::vector<Share>& shares)
    : head_start_(std::max<int64_t>(head_start, 0)), nodes_(shares.size() + 1) {
    for (size_t i = 0; i < shares.size(); ++i) {
        Node& node = nodes_[i + 1];
        assert(shares[i].weight > 0 && kScale % shares[i].weight == 0);
        assert(shares[i].group != static_cast<int>(i) &&
               shares[i].group < static_cast<int>(shares.size()));
        node.weight = shares[i].weight;
        node.group = shares[i].group + 1;
        nodes_[static_cast<size_t>(node.group)].leaf = false;
    }
}

void TurnKeeper::Join(Node& node, Member& member, int64_t head_start) {
    // At most a head start before the keeper's time, and never before the
    // member's own last finish.
    int64_t start = node.vtime - head_start;
    if (member.served) {
        start = std::max(start, member.finish);
    }
    member.start = start;
    member.arrival = ++arrivals_;
    member.ready = true;
    node.order.push(&member);
}

void TurnKeeper::Charge(Node& node, Member& member, int64_t cost, bool still_ready) {
    assert(member.ready);
    node.order.erase(&member);
    node.vtime = std::max(node.vtime, member.start);
    member.finish = member.start + std::max<int64_t>(cost, 0) * kScale / member.weight;
    member.served = true;
    node.last_finish = std::max(node.last_finish, member.finish);
    if (still_ready) {
        member.start = member.finish;
        member.arrival = ++arrivals_;
        node.order.push(&member);
    } else {
        member.ready = false;
        Rest(node);
    }
}

void TurnKeeper::Drop(Node& node, Member& member) {
    assert(member.ready);
    node.order.erase(&member);
    member.ready = false;
    Rest(node);
}

void TurnKeeper::Rest(Node& node) {
    if (node.order.empty()) {
        node.vtime = std::max(node.vtime, node.last_finish);
    }
}

void TurnKeeper::Ready(const std::string& principal, int kind, int weight) {
    assert(kind >= 0 && static_cast<size_t>(kind) + 1 < nodes_.size());
    assert(weight > 0 && kScale % weight == 0);
    const int leaf = kind + 1;
    assert(nodes_[static_cast<size_t>(leaf)].leaf);
    auto [it, added] = principals_.try_emplace(principal);
    Principal& p = it->second;
    if (p.ready) {
        return;
    }
    if (added) {
        p.name = &it->first;
    } else {
        if (p.idle) {
            nodes_[static_cast<size_t>(p.node)].idle.erase(&p);
            p.idle = false;
        }
        if (p.node != leaf) {
            p.served = false;  // its past was in another class
        }
    }
    p.node = leaf;
    p.weight = weight;
    Join(nodes_[static_cast<size_t>(leaf)], p, HeadStart(p.weight));
    ++ready_;
    // Its class, and the groups above, become ready in turn.
    for (int n = leaf; n != 0;) {
        Node& node = nodes_[static_cast<size_t>(n)];
        if (node.ready) {
            break;
        }
        // A share that comes back owes nothing and banked nothing: it
        // starts at its group's time, so it goes next, and of two that
        // come back together the heavier goes first.
        Join(nodes_[static_cast<size_t>(node.group)], node, 0);
        n = node.group;
    }
}

bool TurnKeeper::IsReady(const std::string& principal) const {
    auto it = principals_.find(principal);
    return it != principals_.end() && it->second.ready;
}

const std::string* TurnKeeper::Next() const {
    const Node* node = &nodes_[0];
    for (;;) {
        if (node->order.empty()) {
            return nullptr;
        }
        const Member* next = node->order.top();
        if (node->leaf) {
            return static_cast<const Principal*>(next)->name;
        }
        node = static_cast<const Node*>(next);
    }
}

bool TurnKeeper::Due(const std::string& principal) const {
    auto it = principals_.find(principal);
    if (it == principals_.end() || !it->second.ready) {
        return false;
    }
    const Member* member = &it->second;
    for (int n = it->second.node;;) {
        const Node& node = nodes_[static_cast<size_t>(n)];
        assert(member->ready && !node.order.empty());
        if (member->start > node.order.top()->start + HeadStart(member->weight)) {
            return false;
        }
        if (node.group < 0) {
            return true;
        }
        member = &node;
        n = node.group;
    }
}

void TurnKeeper::Served(const std::string& principal, int64_t cost, bool still_ready, bool out) {
    auto it = principals_.find(principal);
    assert(it != principals_.end() && it->second.ready);
    if (it == principals_.end() || !it->second.ready) {
        return;
    }
    Principal& p = it->second;
    if (out) {
        ++p.out;
    }
    Node& leaf = nodes_[static_cast<size_t>(p.node)];
    Charge(leaf, p, cost, still_ready);
    if (!still_ready) {
        --ready_;
    }
    // The same cost for its class and each group above, by their weights.
    for (Node* node = &leaf; node->group >= 0;) {
        Node& group = nodes_[static_cast<size_t>(node->group)];
        Charge(group, *node, cost, !node->order.empty());
        node->served = node->ready;  // an idle share owes nothing
        node = &group;
    }
    Prune(leaf);
    if (!still_ready) {
        Remember(leaf, p);  // p may go
    }
}

void TurnKeeper::Leave(const std::string& principal) {
    auto it = principals_.find(principal);
    if (it == principals_.end() || !it->second.ready) {
        return;
    }
    Principal& p = it->second;
    Node& leaf = nodes_[static_cast<size_t>(p.node)];
    Drop(leaf, p);
    --ready_;
    for (Node* node = &leaf; node->group >= 0 && node->order.empty();) {
        Node& group = nodes_[static_cast<size_t>(node->group)];
        Drop(group, *node);
        node->served = false;  // an idle share owes nothing
        node = &group;
    }
    Prune(leaf);
    Remember(leaf, p);  // p may go
}

int TurnKeeper::Out(const std::string& principal) const {
    auto it = principals_.find(principal);
    return it != principals_.end() ? it->second.out : 0;
}

void TurnKeeper::Correct(const std::string& principal, int64_t delta) {
    auto it = principals_.find(principal);
    if (it == principals_.end()) {
        return;
    }
    Principal& p = it->second;
    Node& leaf = nodes_[static_cast<size_t>(p.node)];
    if (p.out > 0) {
        --p.out;
    }
    if (delta != 0 && p.served) {
        // Its class, and the groups above, were charged the same cost; a
        // share that went idle since owes nothing.
        for (Node* node = &leaf; node->group >= 0;) {
            Node& group = nodes_[static_cast<size_t>(node->group)];
            if (node->ready && node->served) {
                Shift(group, *node, delta);
            }
            node = &group;
        }
        if (p.ready) {
            Shift(leaf, p, delta);
            Prune(leaf);
        } else {
            p.finish += delta * kScale / p.weight;
        }
    }
    if (!p.ready && p.out == 0) {
        // Remembered (again) by its true finish, now that no turn is out.
        if (p.idle) {
            leaf.idle.erase(&p);
            p.idle = false;
        }
        Remember(leaf, p);  // p may go
    }
}

void TurnKeeper::Shift(Node& node, Member& member, int64_t delta) {
    assert(member.ready);
    const int64_t d = delta * kScale / member.weight;
    member.finish += d;
    node.order.erase(&member);
    if (d > 0) {
        member.start = std::max(member.start, member.finish);
    } else {
        // Never later than it stood, nor before the keeper's time: one that
        // waits earns no head start (those are for principals that come).
        member.start = std::min(member.start, std::max(member.finish, node.vtime));
    }
    node.order.push(&member);
}

void TurnKeeper::Remember(Node& node, Principal& principal) {
    assert(!principal.ready && !principal.idle);
    if (principal.out > 0) {
        return;  // kept until its turns out are corrected
    }
    if (!principal.served) {
        Forget(principal);  // it has no past to bound it
        return;
    }
    principal.forget_at = principal.finish + HeadStart(principal.weight);
    if (principal.forget_at <= node.vtime) {
        Forget(principal);
        return;
    }
    node.idle.push(&principal);
    principal.idle = true;
    Prune(node);
}

void TurnKeeper::Prune(Node& node) {
    while (!node.idle.empty() &&
           (node.idle.top()->forget_at <= node.vtime || node.idle.size() > kMaxRemembered)) {
        Principal& principal = *node.idle.top();
        node.idle.erase(&principal);
        principal.idle = false;
        Forget(principal);
    }
}

void TurnKeeper::Forget(Principal& principal) {
    assert(!principal.ready && !principal.idle);
    auto it = principals_.find(*principal.name);
    assert(it != principals_.end());
    principals_.erase(it);
}

void TurnKeeper::Clear() {
    principals_.clear();
    for (Node& node : nodes_) {
        node.order.clear();
        node.idle.clear();
        node.ready = false;
    }
    ready_ = 0;
}
