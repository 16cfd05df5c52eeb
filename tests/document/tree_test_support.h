#pragma once

// Helpers for the tests of the document tree: building small documents with
// readable IDs, showing a tree as text, checking every index invariant, and a
// database format that records what the document tells it.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "document/document_iterator.h"
#include "document/note_document.h"

namespace treetest {

// One note of a fixture: ID, parent ID, position.
using Row = std::tuple<std::string, std::string, int>;

// Fills `doc` with notes in the given vector order (titles = IDs) and builds
// every index from them.
inline void build(NoteDocument& doc, const std::vector<Row>& rows) {
    doc.Clear();
    for (const auto& [id, parent, position] : rows) {
        NoteNode& note = doc.AppendEmptyNode();
        note.id = id;
        note.parent_id = parent;
        note.position = position;
        note.title = id;
    }
    doc.RebuildIDMaps();
    doc.child_counts.clear();
    for (const NoteNode& note : doc.notes) {
        ++doc.child_counts[note.parent_id];
    }
    doc.RebuildRecursiveIndex(0);
}

// A{A1, A2}, B with A first in the vector.
inline void build_abc(NoteDocument& doc) {
    build(doc, {{"A", "", 0}, {"A1", "A", 0}, {"A2", "A", 1}, {"B", "", 1}});
}

// Appends `word` to a blank-separated list.
inline void add_word(std::string& out, const std::string& word) {
    if (!out.empty()) {
        out += ' ';
    }
    out += word;
}

inline int idx(const NoteDocument& doc, const std::string& id) {
    return doc.GetIdxFromID(id);
}

inline std::string id_at(const NoteDocument& doc, int index) {
    return doc.IsValidIdx(index) ? doc.notes[index].id : "-";
}

// The tree through the child slots: "A{A1 A2} B".
inline std::string shape(const NoteDocument& doc, const std::string& parent = "") {
    std::string out;
    const int n = doc.ChildCount(parent);
    for (int p = 0; p < n; ++p) {
        const std::string* child = doc.FindChildKey(parent, p);
        if (!out.empty()) {
            out += ' ';
        }
        if (!child) {
            out += "?";
            continue;
        }
        out += *child;
        const std::string sub = shape(doc, *child);
        if (!sub.empty()) {
            out += "{" + sub + "}";
        }
    }
    return out;
}

// The note IDs in vector order: "A A1 A2 B".
inline std::string vector_order(const NoteDocument& doc) {
    std::string out;
    for (const NoteNode& note : doc.notes) {
        add_word(out, note.id);
    }
    return out;
}

// Every invariant the tree edits promise: the ID map and the child slots
// name each note, the child counts match, sibling positions run 0..n-1, the
// recursive maps are inverse and follow depth-first order, and every note is
// reachable from the top.
inline void expect_consistent(const NoteDocument& doc) {
    SCOPED_TRACE("tree " + shape(doc));
    const int count = doc.GetNoteCount();
    EXPECT_EQ(doc.id_map.size(), static_cast<size_t>(count));
    std::map<std::string, int> children;
    for (int i = 0; i < count; ++i) {
        const NoteNode& note = doc.notes[i];
        EXPECT_EQ(doc.GetIdxFromID(note.id), i) << note.id;
        const std::string* slot = doc.FindChildKey(note.parent_id, note.position);
        ASSERT_NE(slot, nullptr) << note.id;
        EXPECT_EQ(*slot, note.id);
        ++children[note.parent_id];
        if (!note.parent_id.empty()) {
            EXPECT_GE(doc.GetIdxFromID(note.parent_id), 0);
        }
    }
    EXPECT_EQ(doc.child_map.size(), static_cast<size_t>(count));
    for (const auto& [parent, n] : children) {
        EXPECT_EQ(doc.ChildCount(parent), n) << parent;
        for (int p = 0; p < n; ++p) {
            EXPECT_NE(doc.FindChildKey(parent, p), nullptr);
        }
    }
    for (const auto& [parent, n] : doc.child_counts) {
        if (n != 0) {
            EXPECT_EQ(children[parent], n) << parent;
        }
    }
    std::vector<int> order;
    doc.CollectTreeOrder(order);
    EXPECT_EQ(order.size(), static_cast<size_t>(count)) << "notes outside the tree";
    DocumentIterator it(doc);
    for (size_t r = 0; r < order.size(); ++r) {
        EXPECT_EQ(it.GetRecursiveIdx(order[r]), static_cast<int>(r));
        EXPECT_EQ(it.GetIdxFromRecursiveIdx(static_cast<int>(r)), order[r]);
    }
}

// A database format that records every call as text and keeps a set of
// note IDs that it "holds".
class RecordingFormat : public FormatIO_DynamicBase {
  public:
    std::vector<std::string> calls;
    std::set<std::string> stored_ids;  // answers HasNote
    std::vector<std::string> reverse_links;
    bool answer_reverse_links = false;
    std::string fetched_tags;  // FetchNodeInfo(0x20) puts these into the note

    std::string Calls() const {
        std::string out;
        for (const auto& c : calls) {
            add_word(out, c);
        }
        return out;
    }
    int Count(const std::string& prefix) const {
        int n = 0;
        for (const auto& c : calls) {
            n += c.rfind(prefix, 0) == 0;
        }
        return n;
    }

    int Load(const std::string&, NoteDocument*, int) override { return kLoadFailed; }
    int Save(const std::string&, const DocumentWalk&) override { return kSaveNoFormat; }
    int GetFormat() const override { return kFormatSqlite; }

    bool HasAttachments(NoteNode&) override { return false; }
    bool HasNote(NoteNode& note) override {
        calls.push_back("has:" + note.id.substr(0, 2));
        return stored_ids.count(note.id) != 0;
    }
    void OnNodeInserted(NoteNode& note, bool shift) override {
        calls.push_back("ins:" + note.id + ":" + (shift ? "1" : "0"));
    }
    void OnNodeDeleted(NoteNode& note, bool close_gap) override {
        calls.push_back("del:" + note.id + ":" + (close_gap ? "1" : "0"));
    }
    void ShiftPixOffsetsUp(NoteNode&, int, int) override {}
    void ShiftPixOffsetsDown(NoteNode&, int, int) override {}
    void FetchNodeAttachment(NoteNode&, int) override {}
    void FetchNodeInfo(NoteNode& note, int fields) override {
        std::ostringstream s;
        s << "fetch:" << note.id << ":0x" << std::hex << fields;
        calls.push_back(s.str());
        if ((fields & kFieldTags) && !fetched_tags.empty()) {
            note.tags = fetched_tags;
        }
    }
    bool UpdateNode(NoteNode& note, int fields, bool, std::string*) override {
        std::ostringstream s;
        s << "upd:" << note.id << ":0x" << std::hex << fields;
        calls.push_back(s.str());
        return true;
    }
    void SetNodeReadOnly(NoteNode&) override {}
    void OnNodeAttachmentAdded(NoteNode&, int) override {}
    void OnNodeAttachmentDeleted(NoteNode&, int) override {}
    void OnNodeAttachmentRenamed(NoteNode&, int) override {}
    void AddNodePixbuf(NoteNode&, PixInfo&) override {}
    void OnNodePixAdded(NoteNode& note, PixInfo& picture, const std::string& bytes) override {
        calls.push_back("pix:" + note.id + ":" + std::to_string(bytes.size()));
        picture.image_id = 77;
    }
    void OnNodePixDeleted(NoteNode&, int) override {}
    void OnNodeTagAdded(NoteNode& note, const std::string& tag) override {
        calls.push_back("tag+:" + note.id + ":" + tag);
    }
    void OnNodeTagRemoved(NoteNode& note, const std::string& tag) override {
        calls.push_back("tag-:" + note.id + ":" + tag);
    }
    void OnTagDeleted(const std::string& tag) override { calls.push_back("tagdel:" + tag); }
    bool GetReverseLinks(const std::string& id, std::vector<std::string>& ids) override {
        if (!answer_reverse_links) {
            return FormatIO_DynamicBase::GetReverseLinks(id, ids);
        }
        ids = reverse_links;
        return true;
    }
    void OnNodeIconSet(NoteNode&, const PixInfo&) override {}
    void OnNodeIconDeleted(NoteNode&) override {}
    bool OnNodeIDChanged(const std::string& old_id, const std::string& new_id) override {
        calls.push_back("id:" + old_id + ">" + new_id);
        return true;
    }
    void FetchUsedColors(std::map<std::string, int>& colors) override { colors["#db"] = 1; }
    bool BackupTo(const std::string&) override { return false; }
    void ExpandAll() override {}
    void CollapseAll() override {}
    void SaveDocumentData() override {}
};

// Gives `doc` a RecordingFormat and returns it (owned by the document).
inline RecordingFormat* attach_recorder(NoteDocument& doc) {
    auto format = std::make_unique<RecordingFormat>();
    RecordingFormat* raw = format.get();
    doc.SetFormatIO(std::move(format));
    return raw;
}

}  // namespace treetest
