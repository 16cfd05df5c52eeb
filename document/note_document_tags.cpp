// NoteDocument: tag counts, renaming tags, and adding pictures to notes.

#include <cstring>
#include <string>
#include <vector>

#include "document/note_document.h"
#include "foundation/text_helpers.h"
#include "foundation/timestamp.h"

// Walks the pieces between semicolons and skips empty ones, so ";a;;b;" registers just "a" and
// "b". A name that stands twice counts twice, so adding and removing cancel out only when both see
// the same tags text.
void NoteDocument::RegisterNoteTags(NoteNode& note, bool add) {
    FormatIO_DynamicBase* dyn = GetDynamicFormat();
    if (dyn) {
        dyn->FetchNodeInfo(note, kFieldTags);
    }
    const std::string tags = note.tags;  // split a copy
    size_t begin = 0;
    while (begin <= tags.size()) {
        size_t end = tags.find(';', begin);
        if (end == std::string::npos) {
            end = tags.size();
        }
        if (end > begin) {
            const std::string tag = tags.substr(begin, end - begin);
            if (add) {
                ++tag_counts[tag];
            } else if (--tag_counts[tag] <= 0) {
                // A tag that was not counted lands here too: operator[] creates it at 0, the
                // decrement gives -1, and the entry goes again.
                tag_counts.erase(tag);
                if (dyn) {
                    dyn->OnTagDeleted(tag);
                }
            }
        }
        begin = end + 1;
    }
}

void NoteDocument::RenameTag(const char* old_tag, const char* new_tag,
                             const std::vector<std::string>& ids) {
    if (!old_tag || !new_tag || std::strcmp(old_tag, new_tag) == 0) {
        return;
    }
    const std::string from = old_tag;
    const std::string to = new_tag;
    // With a semicolon on both sides the search matches whole names: ";art;" is not found in
    // ";party;".
    const std::string delimited_from = ";" + from + ";";
    const std::string delimited_to = ";" + to + ";";
    FormatIO_DynamicBase* dyn = GetDynamicFormat();
    const int64_t now = Timestamp::Now().GetTime();
    for (size_t i = 0; i < ids.size(); ++i) {
        NoteNode* note = ResolveClone(GetIdxFromID(ids[i]), nullptr);
        if (note) {
            if (dyn) {
                dyn->FetchNodeInfo(*note, kFieldTags);
            }
            std::string tags = note->tags;
            delimit_list(tags);
            const size_t at = tags.find(delimited_from);
            if (at != std::string::npos) {
                // Takes the name and the semicolon after it, leaving the one before as separator:
                // renaming "a" to "c" in ";a;b;" gives ";b;", then ";b;c;".
                tags.erase(at + 1, from.size() + 1);
                delimit_list(tags);
                --tag_counts[from];
                if (dyn) {
                    dyn->OnNodeTagRemoved(*note, from);
                }
                // A note that already carries the new name just loses the old one, and the new
                // name's count must not rise again.
                if (tags.find(delimited_to) == std::string::npos) {
                    tags += to + ";";
                    ++tag_counts[to];
                    if (dyn) {
                        dyn->OnNodeTagAdded(*note, to);
                    }
                }
                note->SetTags(tags.c_str());
                note->date_modified = now;
            }
        }
        if (i % 10 == 0) {
            FormatIO_Base::PumpEvents(20);
        }
    }
    // Notes outside `ids` may still hold the old name; their count then keeps the entry, and the
    // format is told of no deletion.
    auto count = tag_counts.find(from);
    if (count == tag_counts.end() || count->second < 1) {
        if (count != tag_counts.end()) {
            tag_counts.erase(count);
        }
        if (dyn) {
            dyn->OnTagDeleted(from);
        }
    }
    SetModified(true);
}

bool NoteDocument::AddNotePicture(NoteNode& note, int offset, const std::string& title,
                                  const std::string& bytes, bool png) {
    PixInfo picture;
    picture.offset = offset;
    picture.title = title;
    picture.png = png;
    if (FormatIO_DynamicBase* dyn = GetDynamicFormat()) {
        // Runs before the picture joins the note's list; the bytes go to the format alone, not
        // into the entry kept in memory.
        dyn->OnNodePixAdded(note, picture, bytes);
    } else {
        picture.bytes = bytes;
    }
    note.rich_text.pictures.Push(picture);
    return true;
}
