// The HTML reader's comments: the document's and each note's properties,
// tasks, bookmarks and custom properties, one "<!--key=value-->" line each.

#include <cerrno>
#include <climits>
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

// What the comment's key applies to.
enum Scope { kDocument, kNote, kNoteElseDocument, kNoNote };

enum Key {
    kLastNote,
    kUid,
    kNoteDeleted,
    kAttDeleted,
    kIconFile,
    kIconInternal,
    kKeywords,
    kDateCreated,
    kDateModified,
    kFinished,
    kReadOnly,
    kPropModified,
    kNoteCount,
    kIsTemplate,
    kExpanded,
    kBookmark,
    kTaskCreated,
    kTaskDue,
    kTaskCompleted,
    kTaskExpire,
    kTaskPriority,
    kTaskStatus,
    kTaskRepeating,
    kTaskAcknowledged,
    kTaskSound,
    kTaskScript,
    kCloneSource,
    kSyntaxHighlight,
    kHash,
    kHashHtml,
    kCustomProperty,
};

struct CommentKey {
    const char* text;
    Key key;
    Scope scope;
    int skip;  // characters after the key before the value
};

// In the order they are tried: the first key a comment begins with decides.
constexpr CommentKey kCommentKeys[] = {
    {"LastNote:", kLastNote, kDocument, 0},
    {"property:UID=", kUid, kDocument, 0},
    {"property:note_deleted=", kNoteDeleted, kDocument, 0},
    {"property:att_deleted=", kAttDeleted, kDocument, 0},
    {"property:icon_file=", kIconFile, kNote, 0},
    {"property:icon_internal=", kIconInternal, kNote, 0},
    {"property:keywords=", kKeywords, kNote, 0},
    {"property:date_created=", kDateCreated, kNote, 0},
    {"property:date_modified=", kDateModified, kNote, 0},
    {"property:finished=", kFinished, kNote, 0},
    {"property:read_only", kReadOnly, kNoteElseDocument, 0},
    {"property:prop_modified=", kPropModified, kNoNote, 0},
    {"property:note_count=", kNoteCount, kNoNote, 0},
    {"property:is_template", kIsTemplate, kNote, 0},
    {"property:expanded", kExpanded, kNote, 0},
    {"property:bookmark:", kBookmark, kDocument, 0},
    {"task:date_created", kTaskCreated, kNote, 1},
    {"task:date_due", kTaskDue, kNote, 1},
    {"task:date_completed", kTaskCompleted, kNote, 1},
    {"task:date_expire", kTaskExpire, kNote, 1},
    {"task:priority", kTaskPriority, kNote, 1},
    {"task:status", kTaskStatus, kNote, 1},
    {"task:repeating", kTaskRepeating, kNote, 1},
    {"task:date_last_acknowledged", kTaskAcknowledged, kNote, 1},
    {"task:sound_file", kTaskSound, kNote, 1},
    {"task:script_path", kTaskScript, kNote, 1},
    {"property:clone_source=", kCloneSource, kNote, 0},
    {"property:syntax_highlight=", kSyntaxHighlight, kNote, 0},
    {"property:hash=", kHash, kNote, 0},
    {"property:hash_html=", kHashHtml, kNote, 0},
    {"custom-property", kCustomProperty, kNoteElseDocument, 0},
};

// The least a note of the document layout takes in a file: its title line
// with the anchor, the two dates and the two hashes. A note_count property
// reserves no more notes than the input could hold at this size.
constexpr int64_t kMinStoredNoteBytes = 100;

}  // namespace

void FormatIO_HTML::OnComment(const char* text) {
    if (!document || !text)
        return;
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
        case kLastNote:
            doc.last_note_index = read_int32(value);
            return;
        case kUid:
            doc.doc_id = value;
            return;
        case kNoteDeleted:
            doc.deleted_note_ids.insert(value);
            return;
        case kAttDeleted:
            doc.deleted_attachment_ids.insert(value);
            return;
        case kIconFile:
            note->icon_type = kIconFile;
            note->icon_info = value;
            ApplyIconFile(*note, value);
            return;
        case kIconInternal:
            if (StockIcons::Instance().GetIndex(value) >= 0) {
                note->icon_info = value;
                note->icon_type = 0;
            }
            return;
        case kKeywords: {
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
        case kDateCreated:
            note->date_created = read_int32(value);
            return;
        case kDateModified:
            note->date_modified = read_int32(value);
            return;
        case kFinished:
            note->finished = read_int32(value) != 0 ? 1 : 0;
            return;
        case kReadOnly:
            if (note) {
                note->read_only = true;
            } else {
                doc.read_only = true;
            }
            return;
        case kPropModified:
            doc.prop_modified = read_int32(value);
            return;
        case kNoteCount: {
            const int64_t count = doc.GetNoteCount();
            const int64_t wanted = count + read_int32(value);
            const int64_t room = count + input_size_ / kMinStoredNoteBytes;
            const int64_t reserve = std::min<int64_t>(std::min(wanted, room), INT32_MAX);
            if (reserve > count)
                doc.ReserveNodes(static_cast<int>(reserve));
            return;
        }
        case kIsTemplate:
            note->is_template = true;
            return;
        case kExpanded:
            note->expanded = true;
            return;
        case kBookmark: {
            const char* semicolon = std::strchr(value, ';');
            if (semicolon) {
                doc.bookmarks.Add(semicolon + 1, std::string(value, semicolon - value), -1);
            }
            return;
        }
        case kTaskCreated:
        case kTaskDue:
        case kTaskCompleted:
        case kTaskExpire:
        case kTaskAcknowledged:
        case kTaskPriority:
        case kTaskStatus:
        case kTaskRepeating:
        case kTaskSound:
        case kTaskScript: {
            Task& task = note->task;
            task.enabled = true;
            switch (found->key) {
                case kTaskCreated:
                    task.date_created.SetTime(read_int32(value));
                    break;
                case kTaskDue:
                    task.date_due.SetTime(read_int32(value));
                    break;
                case kTaskCompleted:
                    task.date_completed.SetTime(read_int32(value));
                    break;
                case kTaskExpire:
                    task.date_expire.SetTime(read_int32(value));
                    break;
                case kTaskAcknowledged:
                    task.date_last_acknowledged.SetTime(read_int32(value));
                    break;
                case kTaskPriority:
                    task.priority = read_int32(value);
                    break;
                case kTaskStatus:
                    task.status = read_int32(value);
                    break;
                case kTaskRepeating:
                    task.repeat = read_int32(value);
                    break;
                case kTaskSound:
                    task.alarm_sound = value;
                    break;
                default:
                    task.script_path = value;
                    break;
            }
            return;
        }
        case kCloneSource:
            note->clone_source_id = value;
            UnescapeText(note->clone_source_id);
            return;
        case kSyntaxHighlight:
            note->syntax_highlight = value;
            UnescapeText(note->syntax_highlight);
            return;
        case kHash:
            note->text_hash = value;
            return;
        case kHashHtml:
            note->html_hash = value;
            return;
        case kCustomProperty: {
            std::string name;
            std::string prop;
            GetAttribute(text, "name", name);
            GetAttribute(text, "value", prop);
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
