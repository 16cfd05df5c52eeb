// The HTML reader's comments: the document's and each note's properties,
// tasks, bookmarks and custom properties, one "<!--key=value-->" line each.

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "document/heap_bytes.h"
#include "document/html/format_io_html.h"
#include "document/note_document.h"
#include "document/stock_icons.h"
#include "foundation/file64.h"
#include "foundation/paths.h"
#include "foundation/text_helpers.h"

namespace {

// A signed 32-bit decimal number: leading blanks and a sign allowed, reading
// stops at the first other character, values beyond the range saturate, no
// digits give 0.
int read_int32(const char* text) {
    errno = 0;
    const long long value = std::strtoll(text, nullptr, 10);
    if (value > INT32_MAX) {
        return INT32_MAX;
    }
    if (value < INT32_MIN) {
        return INT32_MIN;
    }
    return static_cast<int>(value);
}

// A number the writer writes as an unsigned 32-bit value (the document
// property time), clamped to 0 .. 2^32 - 1: times past 2038 read back whole.
int64_t read_uint32(const char* text) {
    const long long value = std::strtoll(text, nullptr, 10);
    return std::clamp<long long>(value, 0, UINT32_MAX);
}

// The icon type of a built-in icon the comment names (the first stock type).
constexpr int kStockIconType = 0;

// What the comment's key applies to.
enum Scope { kDocument, kNote, kNoteElseDocument, kNoNote };

enum Key {
    kKeyLastNote,
    kKeyUid,
    kKeyNoteDeleted,
    kKeyAttDeleted,
    kKeyIconFile,
    kKeyIconInternal,
    kKeyKeywords,
    kKeyDateCreated,
    kKeyDateModified,
    kKeyFinished,
    kKeyReadOnly,
    kKeyPropModified,
    kKeyNoteCount,
    kKeyIsTemplate,
    kKeyExpanded,
    kKeyBookmark,
    kKeyTaskCreated,
    kKeyTaskDue,
    kKeyTaskCompleted,
    kKeyTaskExpire,
    kKeyTaskPriority,
    kKeyTaskStatus,
    kKeyTaskRepeating,
    kKeyTaskAcknowledged,
    kKeyTaskSound,
    kKeyTaskScript,
    kKeyCloneSource,
    kKeySyntaxHighlight,
    kKeyHash,
    kKeyHashHtml,
    kKeyCustomProperty,
};

struct CommentKey {
    const char* text;
    Key key;
    Scope scope;
    int skip;  // characters after the key before the value
};

// In the order they are tried: the first key a comment begins with decides.
constexpr CommentKey kCommentKeys[] = {
    {"LastNote:", kKeyLastNote, kDocument, 0},
    {"property:UID=", kKeyUid, kDocument, 0},
    {"property:note_deleted=", kKeyNoteDeleted, kDocument, 0},
    {"property:att_deleted=", kKeyAttDeleted, kDocument, 0},
    {"property:icon_file=", kKeyIconFile, kNote, 0},
    {"property:icon_internal=", kKeyIconInternal, kNote, 0},
    {"property:keywords=", kKeyKeywords, kNote, 0},
    {"property:date_created=", kKeyDateCreated, kNote, 0},
    {"property:date_modified=", kKeyDateModified, kNote, 0},
    {"property:finished=", kKeyFinished, kNote, 0},
    {"property:read_only", kKeyReadOnly, kNoteElseDocument, 0},
    {"property:prop_modified=", kKeyPropModified, kNoNote, 0},
    {"property:note_count=", kKeyNoteCount, kNoNote, 0},
    {"property:is_template", kKeyIsTemplate, kNote, 0},
    {"property:expanded", kKeyExpanded, kNote, 0},
    {"property:bookmark:", kKeyBookmark, kDocument, 0},
    {"task:date_created", kKeyTaskCreated, kNote, 1},
    {"task:date_due", kKeyTaskDue, kNote, 1},
    {"task:date_completed", kKeyTaskCompleted, kNote, 1},
    {"task:date_expire", kKeyTaskExpire, kNote, 1},
    {"task:priority", kKeyTaskPriority, kNote, 1},
    {"task:status", kKeyTaskStatus, kNote, 1},
    {"task:repeating", kKeyTaskRepeating, kNote, 1},
    {"task:date_last_acknowledged", kKeyTaskAcknowledged, kNote, 1},
    {"task:sound_file", kKeyTaskSound, kNote, 1},
    {"task:script_path", kKeyTaskScript, kNote, 1},
    {"property:clone_source=", kKeyCloneSource, kNote, 0},
    {"property:syntax_highlight=", kKeySyntaxHighlight, kNote, 0},
    {"property:hash=", kKeyHash, kNote, 0},
    {"property:hash_html=", kKeyHashHtml, kNote, 0},
    {"custom-property", kKeyCustomProperty, kNoteElseDocument, 0},
};

// The least a note of the document layout takes in a file: its title line
// with the anchor, the two dates and the two hashes. A note_count property
// reserves no more notes than the input could hold at this size.
constexpr int64_t kMinStoredNoteBytes = 100;

// A node of one of the document's maps or sets keyed by a text, beside what
// its key and value hold.
constexpr int64_t kEntryBytes = heap_bytes::block(
    heap_bytes::kTreeNodeLinks + sizeof(std::pair<const std::string, std::string>));

// What an entry added to a map or set keyed by |key| holds: its node and key.
int64_t entry_bytes(const std::string& key) {
    return kEntryBytes + heap_bytes::of(key);
}

// A custom property name's place in the reader's index: its hash node and
// a bucket.
constexpr int64_t kPropertyPlaceBytes =
    heap_bytes::block(heap_bytes::kHashNodeLinks + sizeof(std::pair<const std::string, size_t>)) +
    sizeof(void*);

// The table entry of the first key `text` begins with; null when none.
const CommentKey* find_comment_key(const char* text) {
    for (const CommentKey& key : kCommentKeys) {
        if (std::strncmp(text, key.text, std::strlen(key.text)) == 0) {
            return &key;
        }
    }
    return nullptr;
}

// The comment's value: after the key and its `skip` characters (fewer when
// the text ends first).
const char* comment_value(const char* text, const CommentKey& key) {
    const char* value = text + std::strlen(key.text);
    for (int i = 0; i < key.skip && *value; ++i) {
        ++value;
    }
    return value;
}

// A relative icon path names a file beside the document; it is looked for
// only inside the document's own folder: a stored document must not make
// the reader probe anything else on this machine.
void apply_icon_file(const NoteDocument& doc, NoteNode& note, const std::string& value) {
    // Windows paths ("C:...") and rooted paths stay as they are.
    if (value.size() < 2 || value[0] == '/' || value[0] == '\\' || value[1] == ':') {
        return;
    }
    const std::string& doc_path = doc.path;
    if (doc_path.empty() || doc_path.find_first_of("/\\") == std::string::npos) {
        return;
    }
    std::string relative = value;
    replace_char(relative, '\\', '/');
    size_t begin = 0;
    while (begin <= relative.size()) {
        size_t end = relative.find('/', begin);
        if (end == std::string::npos) {
            end = relative.size();
        }
        if (relative.compare(begin, end - begin, "..") == 0) {
            return;
        }
        begin = end + 1;
    }
    const std::string candidate = get_parent_dir(doc_path.c_str()) + relative;
    if (File64::Exists(candidate)) {
        note.icon_info = candidate;
    }
}

// The keywords comment: ";;" runs become one ";", a lone ";" counts as
// empty, and a clone shows its source's tags, so it takes none of its own.
// The tags it adds are counted in the document (those the note had before
// were counted when they came). Returns what the new counts hold.
int64_t apply_keywords(NoteDocument& doc, NoteNode& note, const char* value) {
    std::string tags = value;
    HTMLParser::UnescapeText(tags);
    while (tags.find(";;") != std::string::npos) {
        replace_all(tags, ";;", ";");
    }
    if (tags == ";") {
        tags.clear();
    }
    if (tags.empty() || note.IsClone()) {
        return 0;
    }
    if (!note.tags.empty()) {
        note.tags += ";";
    }
    note.tags += tags;
    int64_t added = 0;
    for (size_t begin = 0; begin < tags.size();) {
        const size_t end = std::min(tags.find(';', begin), tags.size());
        if (end > begin) {
            const auto [at, made] = doc.tag_counts.try_emplace(tags.substr(begin, end - begin), 0);
            ++at->second;
            added += made ? entry_bytes(at->first) : 0;
        }
        begin = end + 1;
    }
    return added;
}

// Every task comment also marks the note as having a task.
void apply_task_comment(Key key, Task& task, const char* value) {
    task.enabled = true;
    switch (key) {
        case kKeyTaskCreated:
            task.date_created.SetTime(read_int32(value));
            return;
        case kKeyTaskDue:
            task.date_due.SetTime(read_int32(value));
            return;
        case kKeyTaskCompleted:
            task.date_completed.SetTime(read_int32(value));
            return;
        case kKeyTaskExpire:
            task.date_expire.SetTime(read_int32(value));
            return;
        case kKeyTaskAcknowledged:
            task.date_last_acknowledged.SetTime(read_int32(value));
            return;
        case kKeyTaskPriority:
            task.priority = read_int32(value);
            return;
        case kKeyTaskStatus:
            task.status = read_int32(value);
            return;
        case kKeyTaskRepeating:
            task.repeat = read_int32(value);
            return;
        case kKeyTaskSound:
            task.alarm_sound = value;
            return;
        default:
            assert(key == kKeyTaskScript);
            task.script_path = value;
            return;
    }
}

// The comments of the table's note scope; `note` is the current note.
// Returns what the document's maps gained (the note's own texts are counted
// with the note).
int64_t apply_note_comment(NoteDocument& doc, NoteNode& note, Key key, const char* value) {
    switch (key) {
        case kKeyIconFile:
            note.icon_type = kIconFile;
            note.icon_info = value;
            apply_icon_file(doc, note, value);
            return 0;
        case kKeyIconInternal:
            if (StockIcons::Instance().GetIndex(value) >= 0) {
                note.icon_info = value;
                note.icon_type = kStockIconType;
            }
            return 0;
        case kKeyKeywords:
            return apply_keywords(doc, note, value);
        case kKeyDateCreated:
            note.date_created = read_int32(value);
            return 0;
        case kKeyDateModified:
            note.date_modified = read_int32(value);
            return 0;
        case kKeyFinished:
            note.finished = read_int32(value) != 0 ? 1 : 0;
            return 0;
        case kKeyIsTemplate:
            note.is_template = true;
            return 0;
        case kKeyExpanded:
            note.expanded = true;
            return 0;
        case kKeyCloneSource:
            note.clone_source_id = value;
            HTMLParser::UnescapeText(note.clone_source_id);
            return 0;
        case kKeySyntaxHighlight:
            note.syntax_highlight = value;
            HTMLParser::UnescapeText(note.syntax_highlight);
            return 0;
        case kKeyHash:
            note.text_hash = value;
            return 0;
        case kKeyHashHtml:
            note.html_hash = value;
            return 0;
        default:
            apply_task_comment(key, note.task, value);
            return 0;
    }
}

}  // namespace

void FormatIO_HTML::ApplyCustomProperty(NoteNode* note, const std::string& comment) {
    NoteDocument& doc = *document;
    std::string name;
    std::string prop;
    HTMLParser::GetAttribute(comment, "name", name);
    HTMLParser::GetAttribute(comment, "value", prop);
    auto& list = note ? note->custom_properties : doc.custom_properties;
    // The list's names by place, so that a name met again is found without
    // a walk over the list; made anew when the list is another one's.
    const int owner = note ? current_note_ : -1;
    PropertyIndex& index = note ? note_properties_ : document_properties_;
    if (index.owner != owner) {
        index.owner = owner;
        index.places.clear();
        for (size_t i = 0; i < list.size(); ++i) {
            index.places.emplace(list[i].first, i);
        }
    }
    const auto [at, added] = index.places.emplace(name, list.size());
    if (added) {
        list.emplace_back(name, prop);
        // The pair's texts, and the name in the index.
        CountDocumentItem(heap_bytes::of(list.back().first) + heap_bytes::of(list.back().second) +
                          kPropertyPlaceBytes + heap_bytes::of(at->first));
    } else {
        list[at->second].second = prop;
        CountDocumentItem(heap_bytes::of(list[at->second].second));
    }
    const auto [count, counted] = doc.custom_prop_counts.try_emplace(name, 0);
    ++count->second;
    CountDocumentItem(counted ? entry_bytes(count->first) : 0);
}

namespace {

// The comments whose scope is not the note alone but the note count's;
// `note` is the current note or null. Returns what the document's lists and
// maps gained.
int64_t apply_document_comment(NoteDocument& doc, NoteNode* note, Key key, const char* value) {
    switch (key) {
        case kKeyLastNote:
            doc.last_note_index = read_int32(value);
            return 0;
        case kKeyUid:
            doc.doc_id = value;
            return 0;
        case kKeyNoteDeleted: {
            const auto [at, added] = doc.deleted_note_ids.insert(value);
            return added ? entry_bytes(*at) : 0;
        }
        case kKeyAttDeleted: {
            const auto [at, added] = doc.deleted_attachment_ids.insert(value);
            return added ? entry_bytes(*at) : 0;
        }
        case kKeyReadOnly:
            if (note) {
                note->read_only = true;
            } else {
                doc.read_only = true;
            }
            return 0;
        case kKeyPropModified:
            doc.prop_modified = read_uint32(value);
            return 0;
        case kKeyBookmark:
            if (const char* semicolon = std::strchr(value, ';')) {
                const std::string title = semicolon + 1;
                const std::string id(value, semicolon - value);
                // The title twice (the list's and its count's key), the ID.
                if (doc.bookmarks.Add(title, id, -1)) {
                    return 2 * entry_bytes(title) + heap_bytes::of(id);
                }
            }
            return 0;
        default:
            assert(false);  // custom properties are the reader's (ApplyCustomProperty)
            return 0;
    }
}

}  // namespace

void FormatIO_HTML::OnComment(std::string& comment) {
    if (!document) {
        return;
    }
    const CommentKey* found = find_comment_key(comment.c_str());
    if (!found) {
        return;
    }
    NoteNode* note = CurrentNote();
    if ((found->scope == kNote && !note) || (found->scope == kNoNote && note)) {
        return;
    }
    const char* value = comment_value(comment.c_str(), *found);
    if (found->key == kKeyCustomProperty) {
        ApplyCustomProperty(note, comment);
    } else if (found->scope == kNote) {
        CountDocumentItem(apply_note_comment(*document, *note, found->key, value));
    } else if (found->key == kKeyNoteCount) {
        ReserveNotes(value);
    } else {
        CountDocumentItem(apply_document_comment(*document, note, found->key, value));
    }
}

void FormatIO_HTML::ReserveNotes(const char* value) {
    NoteDocument& doc = *document;
    // Never more than the input could hold: a compressed file's as its
    // bytes may inflate.
    const int64_t input =
        input_size_known_ ? input_size_ : load_limits.MaxInflatedBytes(input_size_);
    const int64_t count = doc.GetNoteCount();
    const int64_t wanted = count + read_int32(value);
    const int64_t room = count + input / kMinStoredNoteBytes;
    const int64_t reserve = std::min<int64_t>(std::min(wanted, room), INT32_MAX);
    const std::vector<NoteNode>& notes = doc.notes;
    if (reserve <= static_cast<int64_t>(notes.capacity())) {
        return;
    }
    // The notes made so far move into the reserved room.
    if (MayGrow(heap_bytes::move_bytes(static_cast<int64_t>(notes.size()),
                                       static_cast<int64_t>(notes.capacity()), reserve,
                                       sizeof(NoteNode)))) {
        doc.ReserveNodes(static_cast<int>(reserve));
    }
}
