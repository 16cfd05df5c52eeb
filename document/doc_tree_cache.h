#pragma once

// The index maps that make a document's flat note vector navigable as a
// tree: note ID -> note index, (parent ID, position) -> child ID, parent ID ->
// child count, and the depth-first ("recursive") rank of notes both ways.
//
// The maps are keyed by the ID texts themselves. IDs come from uploaded
// documents and can be chosen freely, so a key that only hashed the ID could
// be made to collide and a lookup would answer another note. CalcIDHash stays
// for the document summaries that travel to clients (bookmark and custom
// property hashes).
//
// Invariants kept by the document's tree edits: for every note i,
// id_map[id(i)] == i, child_map[(parent_id(i), position(i))] == id(i), and
// child_counts[p] is the number of notes whose parent is p; the positions of
// the children of one parent are 0, 1, 2, ... without gaps. The top-level
// notes are the children of the empty parent ID. The two recursive maps are a
// cache (filled lazily through RankOf and rebuilt by RebuildRecursiveMaps);
// they may hold only part of the notes but what they hold is mutually
// inverse.
//
// The walks below take the note vector the maps index (the document's). Each
// is bounded by the note count, so a damaged tree (a parent cycle, a note
// that is its own parent) cannot make it loop. A missing child slot is
// logged at level 2 ("GetChildIdx: failed to find child idx (%s, %d)\n") and
// ends that branch.
//
// Beside the maps the cache keeps the whole depth-first order of a whole
// tree (tree_order.h), which saves and walks read without lookups. The
// document's tree edits keep it up to date inside an OrderEdit; a child
// slot changed outside one, ClearTreeMaps and the document's bulk rebuilds
// drop it, and KeptOrder builds it again on its next use.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "document/tree_order.h"

class NoteNode;

// One child slot of the tree.
struct ChildKey {
    std::string parent_id;
    int position = 0;

    bool operator==(const ChildKey& other) const = default;
    // By parent ID (byte order), then position.
    bool operator<(const ChildKey& other) const {
        const int c = parent_id.compare(other.parent_id);
        return c < 0 || (c == 0 && position < other.position);
    }
};

// Hashing and equality for the maps; transparent, so that a slot or an ID
// is looked up from a string_view without building a key.
struct ChildKeyView {
    std::string_view parent_id;
    int position;
};

struct TreeKeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
    size_t operator()(const std::string& id) const { return (*this)(std::string_view(id)); }
    size_t operator()(const ChildKeyView& key) const {
        return (*this)(key.parent_id) * 31 + static_cast<size_t>(key.position);
    }
    size_t operator()(const ChildKey& key) const {
        return (*this)(ChildKeyView{key.parent_id, key.position});
    }
};

struct ChildKeyEqual {
    using is_transparent = void;
    static bool Same(std::string_view pa, int a, std::string_view pb, int b) {
        return a == b && pa == pb;
    }
    bool operator()(const ChildKey& a, const ChildKey& b) const {
        return Same(a.parent_id, a.position, b.parent_id, b.position);
    }
    bool operator()(const ChildKeyView& a, const ChildKey& b) const {
        return Same(a.parent_id, a.position, b.parent_id, b.position);
    }
    bool operator()(const ChildKey& a, const ChildKeyView& b) const {
        return Same(a.parent_id, a.position, b.parent_id, b.position);
    }
};

class DocTreeCache {
  public:
    using IdMap = std::unordered_map<std::string, int, TreeKeyHash, std::equal_to<>>;
    using ChildMap = std::unordered_map<ChildKey, std::string, TreeKeyHash, ChildKeyEqual>;

    DocTreeCache() = default;
    DocTreeCache(const DocTreeCache&) = default;
    DocTreeCache& operator=(const DocTreeCache&) = default;
    virtual ~DocTreeCache() = default;

    // seed, then h = h * 53 + byte for every byte of text up to its end or
    // its first NUL (bytes taken as 0..255), modulo 2^64.
    static uint64_t CalcIDHash(std::string_view text, uint64_t seed);

    // The note index of the note with this ID; -1 for an empty ID and for an
    // ID that no note carries.
    int GetIdxFromID(std::string_view id) const;

    static ChildKey MakeChildKey(std::string_view parent_id, int position) {
        return ChildKey{std::string(parent_id), position};
    }
    // child_map[(parent_id, position)] := child_id (added or overwritten).
    void SetChildKey(std::string_view parent_id, int position, std::string_view child_id);
    // Erases the slot when present.
    void RemoveChildKey(std::string_view parent_id, int position);
    // The ID in a child slot, or null when the slot is empty.
    const std::string* FindChildKey(std::string_view parent_id, int position) const;

    // The number of children of the parent ID (0 without an entry).
    int ChildCount(std::string_view parent_id) const;

    // Empties all five maps.
    void ClearTreeMaps();

    // --- Walks over the child slots and the recursive ranks -------------------

    // Logs a child slot that the maps lack.
    static void LogMissingSlot(std::string_view parent_id, int position);
    // The note index of the child at `position`; -1 for a negative position
    // (silently) and for an empty slot (logged).
    int ChildIndex(std::string_view parent_id, int position) const;
    // From `index` down the last children to the last note of its subtree;
    // -1 (logged) for a missing slot.
    int LastInSubtree(const std::vector<NoteNode>& notes, int index) const;
    // The previous note in depth-first pre-order; -1 before the first and
    // for an invalid index.
    int PrevInTreeOrder(const std::vector<NoteNode>& notes, int index) const;
    // The note indexes in depth-first order from the top level, through the
    // child slots (each note once; a parent's children end at its first
    // empty slot). `depths`, when given, receives each one's depth.
    void CollectDepthFirst(const std::vector<NoteNode>& notes, std::vector<int>& order,
                           std::vector<int>* depths) const;
    // The note's rank by walking backwards to a cached note or the
    // beginning, without caching it; -1 for an invalid index.
    int CountRank(const std::vector<NoteNode>& notes, int index) const;
    // The note's rank, cached both ways.
    int RankOf(const std::vector<NoteNode>& notes, int index) const;
    // Rebuilds the recursive maps: all of them for start 0 (from the kept
    // tree order, built first when none is kept), else only for the notes
    // from index `start` on.
    void RebuildRecursiveMaps(const std::vector<NoteNode>& notes, int start);

    // The depth-first order of all notes, built from the child slots when
    // none is kept; null when the tree is not whole (some note is not
    // reached once from the top level), which a damaged document can be.
    const TreeOrder* KeptOrder(const std::vector<NoteNode>& notes) const;
    // The note indexes in depth-first order (as CollectDepthFirst gives
    // them), from the kept order when there is one; a whole tree's order is
    // kept on the way.
    void CollectKeptOrder(const std::vector<NoteNode>& notes, std::vector<int>& order,
                          std::vector<int>* depths) const;
    // Drops the kept order; the next KeptOrder builds it again.
    void DropTreeOrder() const { tree_order_.Clear(); }
    // Whether an order is kept now (KeptOrder would not have to build one).
    bool IsTreeOrderKept() const { return tree_order_.IsKept(); }

    // Depth-first rank <-> note index. A cache: mutable so that const
    // navigation can fill it. A document is used by one thread at a time.
    // Ordered by rank, so a search can start from the nearest cached rank.
    mutable std::map<int, int> recursive_to_note;
    mutable std::unordered_map<int, int> note_to_recursive;
    IdMap child_counts;  // parent ID -> number of children
    IdMap id_map;        // note ID -> note index
    ChildMap child_map;  // (parent ID, position) -> child ID

  protected:
    // Marks a tree edit that keeps the tree order itself: while one runs,
    // child slot changes leave the kept order alone. Scopes nest (an edit
    // may run another); each restores what it found.
    class OrderEdit {
      public:
        explicit OrderEdit(DocTreeCache& tree) : tree_(tree), outer_(tree.keeping_order_) {
            tree.keeping_order_ = true;
        }
        ~OrderEdit() { tree_.keeping_order_ = outer_; }
        OrderEdit(const OrderEdit&) = delete;
        OrderEdit& operator=(const OrderEdit&) = delete;

      private:
        DocTreeCache& tree_;
        bool outer_;
    };

    // The edits' steps on the kept order (each drops it when none is kept
    // for the notes as they were, or when the tree is not whole after the
    // edit):
    // The note at `index`, just appended to the vector and linked into the
    // slots and the ID map, takes its place in the order.
    void KeepOrderAfterInsert(const std::vector<NoteNode>& notes, int index);
    // The branch of branch_size notes under (and with) the note that had
    // index `top` left the vector (new_index: old note index -> new one, -1
    // for the notes that went).
    void KeepOrderAfterRemove(const std::vector<int>& new_index, int top, int branch_size);
    // The note at `index` now stands at its new parent and position in the
    // slots, with its subtree; the order still has it at its old place.
    void KeepOrderAfterMove(const std::vector<NoteNode>& notes, int index);

  private:
    // After a rebuild from the tree: ranks the notes that no walk from the
    // top reaches; a rank already held by a tree note is logged and stays
    // with it.
    void RankNotesOutsideTree(const std::vector<NoteNode>& notes);
    // A slot changed: outside an OrderEdit the kept order is no longer known
    // to match.
    void OnSlotChanged() {
        if (!keeping_order_) {
            tree_order_.Clear();
        }
    }
    // An order is kept, and for exactly `count` notes.
    bool OrderKeptFor(size_t count) const {
        return tree_order_.IsKept() && static_cast<size_t>(tree_order_.Size()) == count;
    }
    // Keeps the order collected from the child slots when it holds every
    // note; `order` (and `depths`, when given) receive it either way.
    void CollectAndKeep(const std::vector<NoteNode>& notes, std::vector<int>& order,
                        std::vector<int>* depths) const;
    // The rank at which a note placed at (parent, position) enters the kept
    // order, counted without the run [skip_from, skip_from + skip_size) (a
    // moving branch); -1 when the order cannot tell (a slot or note the maps
    // lack, a place inside the run).
    int RankForSlot(const std::vector<NoteNode>& notes, std::string_view parent_id, int position,
                    int skip_from, int skip_size) const;

    // The depth-first order of a whole tree; a cache like the recursive
    // maps (KeptOrder builds it on demand).
    mutable TreeOrder tree_order_;
    bool keeping_order_ = false;  // an OrderEdit runs
};
