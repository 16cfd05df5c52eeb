#include "document/document_memory.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>
#include <utility>

#include "document/heap_bytes.h"
#include "document/note_document.h"

namespace {

using heap_bytes::block;
using heap_bytes::buffer;
using heap_bytes::buffer_of;
using heap_bytes::of;

// A decoded picture beside its pixels: the GObject instance with its
// private data, and its entry in the reference counts of PixMemoryManager.
constexpr int64_t kPixbufObjectBytes = 256;
// A node of the hash maps by note ID (the ID map, the child counts), and of
// the child slots, beside what their texts hold.
constexpr int64_t kIdNodeBytes =
    heap_bytes::kHashNodeLinks + sizeof(std::pair<const std::string, int>);
constexpr int64_t kSlotNodeBytes =
    heap_bytes::kHashNodeLinks + sizeof(std::pair<const ChildKey, std::string>);

int64_t pictures_heap_bytes(const PicList& pictures) {
    int64_t total = buffer_of<PixInfo>(pictures.GetCapacity());
    for (const PixInfo& picture : pictures) {
        total += picture_heap_bytes(picture);
    }
    return total;
}

// The buffers of the rich text's lists, and its text.
int64_t rich_text_own_heap_bytes(const RichText& text) {
    return of(text.GetText()) + buffer_of<FmtInfo>(text.formatting.GetCapacity()) +
           buffer_of<LinkInfo>(text.links.GetCapacity()) +
           buffer_of<AnchorInfo>(text.anchors.GetCapacity()) +
           buffer_of<PixInfo>(text.pictures.GetCapacity());
}

// What the items of those lists hold.
int64_t rich_text_items_heap_bytes(const RichText& text) {
    int64_t total = 0;
    for (const FmtInfo& tag : text.formatting) {
        total += of(tag.font);
    }
    for (const LinkInfo& link : text.links) {
        total += link_heap_bytes(link);
    }
    for (const AnchorInfo& anchor : text.anchors) {
        total += of(anchor.name);
    }
    for (const PixInfo& picture : text.pictures) {
        total += picture_heap_bytes(picture);
    }
    return total;
}

// The document's indexes of its notes (doc_tree_cache.h): the ID map, the
// child slots and child counts, the rank maps both ways and the depth-first
// order, each at one entry per note.
int64_t tree_index_heap_bytes(const NoteDocument& doc) {
    const size_t notes = doc.notes.size();
    int64_t total = of(doc.id_map) + of(doc.child_counts) + heap_bytes::hash_nodes(doc.child_map);
    for (const auto& [slot, child] : doc.child_map) {
        total += of(slot.parent_id) + of(child);
    }
    // The rank maps: a tree node of two ints one way, a hash node and its
    // bucket the other.
    total += heap_bytes::tree_nodes(notes, sizeof(std::pair<const int, int>));
    total += static_cast<int64_t>(notes) *
                 block(heap_bytes::kHashNodeLinks + sizeof(std::pair<const int, int>)) +
             block(static_cast<int64_t>(notes * 2 * sizeof(void*)));
    // The depth-first order: three arrays of one int per note, behind a
    // shared pointer's control block.
    total += 3 * buffer_of<int>(notes) + block(64);
    return total;
}

int64_t bookmarks_heap_bytes(const BookmarkList& bookmarks) {
    int64_t total = buffer_of<Bookmark>(bookmarks.GetCapacity());
    for (const Bookmark& bookmark : bookmarks) {
        // The title twice: in the list and as a key of the title counts.
        total += 2 * of(bookmark.title) + of(bookmark.note_id) +
                 block(heap_bytes::kHashNodeLinks + sizeof(std::pair<const std::string, int>)) +
                 block(2 * sizeof(void*));
    }
    return total;
}

int64_t history_heap_bytes(const BrowseHistoryList& history) {
    return of(history.GetBackList()) + of(history.GetForwardList()) + of(history.GetCurrentID());
}

}  // namespace

int64_t link_heap_bytes(const LinkInfo& link) {
    return of(link.text) + of(link.url) + of(link.note_id);
}

int64_t picture_heap_bytes(const PixInfo& picture) {
    int64_t total = of(picture.bytes) + of(picture.title);
    if (picture.pixbuf != nullptr) {
        total += kPixbufObjectBytes +
                 block(static_cast<int64_t>(gdk_pixbuf_get_byte_length(picture.pixbuf)));
    }
    return total;
}

int64_t attachment_heap_bytes(const AttachmentInfo& attachment) {
    return of(attachment.title) + of(attachment.data) + of(attachment.hash) + of(attachment.code);
}

int64_t note_own_heap_bytes(const NoteNode& note) {
    return of(note.id) + of(note.parent_id) + of(note.clone_source_id) +
           link_heap_bytes(note.title_link) + of(note.icon_info) +
           rich_text_own_heap_bytes(note.rich_text) + of(note.text_hash) + of(note.html_hash) +
           of(note.task.alarm_sound) + of(note.task.script_path) + buffer(note.custom_properties) +
           of(note.custom_font) + of(note.title) + of(note.tags) + of(note.syntax_highlight) +
           buffer(note.attachments);
}

int64_t note_items_heap_bytes(const NoteNode& note) {
    int64_t total = of(note.clone_ids) + rich_text_items_heap_bytes(note.rich_text);
    for (const auto& [name, value] : note.custom_properties) {
        total += of(name) + of(value);
    }
    for (const AttachmentInfo& attachment : note.attachments) {
        total += attachment_heap_bytes(attachment);
    }
    return total;
}

int64_t note_heap_bytes(const NoteNode& note) {
    return note_own_heap_bytes(note) + note_items_heap_bytes(note);
}

int64_t note_index_heap_bytes(const NoteNode& note) {
    // The ID map's node with its key, the child slot's node with the parent
    // and child IDs, a bucket of each hash map.
    int64_t total = block(kIdNodeBytes) + 2 * of(note.id) + of(note.parent_id) +
                    block(kSlotNodeBytes) + 2 * static_cast<int64_t>(sizeof(void*));
    // The rank maps (a tree node one way, a hash node and a bucket the
    // other) and the three entries of the depth-first order.
    total += block(heap_bytes::kTreeNodeLinks + sizeof(std::pair<const int, int>)) +
             block(heap_bytes::kHashNodeLinks + sizeof(std::pair<const int, int>)) +
             2 * static_cast<int64_t>(sizeof(void*)) + 3 * static_cast<int64_t>(sizeof(int));
    if (!note.clone_source_id.empty()) {
        total += block(heap_bytes::kTreeNodeLinks + sizeof(std::pair<const std::string, int>)) +
                 of(note.id);
    }
    return total;
}

int64_t child_count_heap_bytes(const std::string& parent_id) {
    return block(kIdNodeBytes) + of(parent_id) + static_cast<int64_t>(sizeof(void*));
}

int64_t document_heap_bytes(const NoteDocument& doc) {
    int64_t total = buffer(doc.notes);
    for (const NoteNode& note : doc.notes) {
        total += note_heap_bytes(note);
    }
    total += tree_index_heap_bytes(doc);
    total += of(doc.title) + of(doc.doc_id) + of(doc.path) + of(doc.password) +
             of(doc.custom_properties) + bookmarks_heap_bytes(doc.bookmarks) +
             history_heap_bytes(doc.history) + of(doc.deleted_note_ids) +
             of(doc.deleted_attachment_ids) + of(doc.export_options.css_path) +
             of(doc.export_options.linked_doc_folder) + of(doc.converted_clones) +
             of(doc.custom_prop_counts) + of(doc.tag_counts) + of(doc.anchors) +
             pictures_heap_bytes(doc.icon_pictures) + of(doc.note_icons);
    return total;
}
