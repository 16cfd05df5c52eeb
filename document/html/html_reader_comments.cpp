// The HTML reader's comments: the document's and each note's properties,
// tasks, bookmarks and custom properties, one "<!--key=value-->" line each.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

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
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int>(value);
}

// A number the writer writes as an unsigned 32-bit value (the document
// property time), clamped to 0 .. 2^32 - 1: times past 2038 read back whole.
int64_t read_uint32(const char* text) {
    const long long value = std::strtoll(text, nullptr, 10);
    return std::clamp<long long>(value, 0, UINT32_MAX);
}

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

}  // namespace

void FormatIO_HTML::OnComment(std::string& comment) {
    if (!document)
        return;
    const char* text = comment.c_str();
    const CommentKey* found = nullptr;
    for (const CommentKey& key : kCommentKeys) {
        if (std::strncmp(text, key.text, std::strlen(key.text)) == 0) {
            found = &key;
            break;
        }
    }
    if (!found)
        return;
    NoteNode* note = CurrentNote();
    if ((found->scope == kNote && !note) || (found->scope == kNoNote && note))
        return;
    const char* value = text + std::strlen(found->text);
    for (int i = 0; i < found->skip && *value; ++i)
        ++value;
    NoteDocument& doc = *document;
    switch (found->key) {
        case kKeyLastNote:
            doc.last_note_index = read_int32(value);
            return;
        case kKeyUid:
            doc.doc_id = value;
            return;
        case kKeyNoteDeleted:
            doc.deleted_note_ids.insert(value);
            return;
        case kKeyAttDeleted:
            doc.deleted_attachment_ids.insert(value);
            return;
        case kKeyIconFile:
            note->icon_type = kIconFile;
            note->icon_info = value;
            ApplyIconFile(*note, value);
            return;
        case kKeyIconInternal:
            if (StockIcons::Instance().GetIndex(value) >= 0) {
                note->icon_info = value;
                note->icon_type = 0;
            }
            return;
        case kKeyKeywords: {
            std::string tags = value;
            UnescapeText(tags);
            while (tags.find(";;") != std::string::npos)
                replace_all(tags, ";;", ";");
            if (tags == ";")
                tags.clear();
            if (tags.empty() || note->IsClone())
                return;
            if (!note->tags.empty())
                note->tags += ";";
            note->tags += tags;
            doc.RegisterNoteTags(*note, true);
            return;
        }
        case kKeyDateCreated:
            note->date_created = read_int32(value);
            return;
        case kKeyDateModified:
            note->date_modified = read_int32(value);
            return;
        case kKeyFinished:
            note->finished = read_int32(value) != 0 ? 1 : 0;
            return;
        case kKeyReadOnly:
            if (note) {
                note->read_only = true;
            } else {
                doc.read_only = true;
            }
            return;
        case kKeyPropModified:
            doc.prop_modified = read_uint32(value);
            return;
        case kKeyNoteCount: {
            const int64_t count = doc.GetNoteCount();
            const int64_t wanted = count + read_int32(value);
            const int64_t room = count + input_size_ / kMinStoredNoteBytes;
            const int64_t reserve = std::min<int64_t>(std::min(wanted, room), INT32_MAX);
            if (reserve > count)
                doc.ReserveNodes(static_cast<int>(reserve));
            return;
        }
        case kKeyIsTemplate:
            note->is_template = true;
            return;
        case kKeyExpanded:
            note->expanded = true;
            return;
        case kKeyBookmark: {
            const char* semicolon = std::strchr(value, ';');
            if (semicolon) {
                doc.bookmarks.Add(semicolon + 1, std::string(value, semicolon - value), -1);
            }
            return;
        }
        case kKeyTaskCreated:
        case kKeyTaskDue:
        case kKeyTaskCompleted:
        case kKeyTaskExpire:
        case kKeyTaskAcknowledged:
        case kKeyTaskPriority:
        case kKeyTaskStatus:
        case kKeyTaskRepeating:
        case kKeyTaskSound:
        case kKeyTaskScript: {
            Task& task = note->task;
            task.enabled = true;
            switch (found->key) {
                case kKeyTaskCreated:
                    task.date_created.SetTime(read_int32(value));
                    break;
                case kKeyTaskDue:
                    task.date_due.SetTime(read_int32(value));
                    break;
                case kKeyTaskCompleted:
                    task.date_completed.SetTime(read_int32(value));
                    break;
                case kKeyTaskExpire:
                    task.date_expire.SetTime(read_int32(value));
                    break;
                case kKeyTaskAcknowledged:
                    task.date_last_acknowledged.SetTime(read_int32(value));
                    break;
                case kKeyTaskPriority:
                    task.priority = read_int32(value);
                    break;
                case kKeyTaskStatus:
                    task.status = read_int32(value);
                    break;
                case kKeyTaskRepeating:
                    task.repeat = read_int32(value);
                    break;
                case kKeyTaskSound:
                    task.alarm_sound = value;
                    break;
                default:
                    task.script_path = value;
                    break;
            }
            return;
        }
        case kKeyCloneSource:
            note->clone_source_id = value;
            UnescapeText(note->clone_source_id);
            return;
        case kKeySyntaxHighlight:
            note->syntax_highlight = value;
            UnescapeText(note->syntax_highlight);
            return;
        case kKeyHash:
            note->text_hash = value;
            return;
        case kKeyHashHtml:
            note->html_hash = value;
            return;
        case kKeyCustomProperty: {
            std::string name;
            std::string prop;
            GetAttribute(comment, "name", name);
            GetAttribute(comment, "value", prop);
            auto& list = note ? note->custom_properties : doc.custom_properties;
            bool replaced = false;
            for (auto& pair : list) {
                if (pair.first == name) {
                    pair.second = prop;
                    replaced = true;
                    break;
                }
            }
            if (!replaced)
                list.emplace_back(name, prop);
            ++doc.custom_prop_counts[name];
            return;
        }
    }
}

void FormatIO_HTML::ApplyIconFile(NoteNode& note, const std::string& value) {
    // Windows paths ("C:...") and rooted paths stay as they are.
    if (value.size() < 2 || value[0] == '/' || value[0] == '\\' || value[1] == ':')
        return;
    // A relative icon path names a file beside the document. It is looked
    // for only inside the document's own folder: a stored document must not
    // make the reader probe anything else on this machine.
    const std::string& doc_path = document->path;
    if (doc_path.empty() || doc_path.find_first_of("/\\") == std::string::npos)
        return;
    std::string relative = value;
    replace_char(relative, '\\', '/');
    size_t begin = 0;
    while (begin <= relative.size()) {
        size_t end = relative.find('/', begin);
        if (end == std::string::npos)
            end = relative.size();
        if (relative.compare(begin, end - begin, "..") == 0)
            return;
        begin = end + 1;
    }
    const std::string candidate = get_parent_dir(doc_path.c_str()) + relative;
    if (File64::Exists(candidate))
        note.icon_info = candidate;
}
