// The HTML reader's tag events: the common steps, the note tree (DL, DT,
// DD), the head (META, TITLE, BODY) and the dispatch to the text, link and
// formatting rules.

#include <cstring>
#include <string>

#include "document/html/format_io_html.h"
#include "document/html/html_tag_table.h"
#include "document/note_document.h"
#include "foundation/debug_log.h"
#include "foundation/paths.h"
#include "foundation/text_helpers.h"

namespace {

// Turns start and end tag events into changes of the reader's state and of the document. A tag
// name becomes a code; tree tags move parent_note_, current_note_ and read_target_, which decides
// where the text event stores its text. A DT does not insert a note but marks one as pending, and
// InsertPendingNote makes it once its ID is known or something needs a current note. META tags
// must be read before BODY, because OnBodyTag settles foreign_ from the generator they named.
std::string ascii_lower(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// The text after `key` + '"' up to the next '"'; false when either is
// missing.
bool quoted_after(const std::string& text, const char* key, size_t from, std::string& out) {
    // For the key content= the pattern is content=" in exact case, so a value in single quotes or
    // with a blank after the equals sign is not found. On failure `out` keeps its old value.
    const std::string pattern = std::string(key) + "\"";
    const size_t at = text.find(pattern, from);
    if (at == std::string::npos) {
        return false;
    }
    const size_t begin = at + pattern.size();
    const size_t end = text.find('"', begin);
    if (end == std::string::npos) {
        return false;
    }
    out = text.substr(begin, end - begin);
    return true;
}

}  // namespace

// Makes the single note of plain mode. The tag and text events call it while current_note_ is
// negative, so after a refused insertion the next event tries again.
void FormatIO_HTML::StartPlainNote() {
    NoteDocument* doc = document;
    if (!MayAddNote()) {
        return;
    }
    const int index = doc->InsertNote("", -1);
    if (index < 0) {
        return;
    }
    current_note_ = index;
    MeterNewNote(index);
    read_target_ = kReadNoteText;
    text_end_ = 0;
    // The tag index and the picture count describe one note's content, so they must start empty
    // with the new note.
    ResetTagIndex();
    pictures_in_note_ = 0;
    const std::string name = path_.empty() ? std::string() : get_base_name(path_.c_str());
    const std::string title = name.empty() ? doc->controller->GetDefaultNoteTitle() : name;
    doc->notes[index].SetTitle(title.c_str());
}

// Makes the note announced by the last DT. The flag is cleared first, so a refused or failed
// insertion is not tried again by the next CurrentNote call.
void FormatIO_HTML::InsertPendingNote(const std::string& id) {
    note_pending_ = false;
    if (!MayAddNote()) {
        current_note_ = -1;
        return;
    }
    NoteDocument& doc = *document;
    // When InsertNoteWithID returns a negative index, the note is still made by InsertNote, under
    // the same parent but without the requested ID.
    int index = id.empty() ? -1 : doc.InsertNoteWithID(pending_parent_id_, -1, id);
    if (index < 0) {
        index = doc.InsertNote(pending_parent_id_, -1);
    }
    current_note_ = index;
    if (index >= 0) {
        MeterNewNote(index);
    }
}

void FormatIO_HTML::OnTagBegin(const std::string& name, const std::string& attributes,
                               bool /*self_closing*/) {
    if (!document) {
        return;
    }
    // Plain mode gets no note from DT tags, so the first event has to make it.
    if (plain_mode && current_note_ < 0) {
        StartPlainNote();
    }
    ++start_tags_seen_;
    const int code = html_tag_code(name);
    switch (code) {
        case kTagDL:
        case kTagDT:
        case kTagDD:
            OnTreeTag(code, true);
            return;
        case kTagA:
            OnLinkBegin(attributes);
            return;
        case kTagIMG:
            // CurrentNote is more than a test here: it also inserts a pending note, so a picture
            // ahead of the anchor has a note to go to.
            if (CurrentNote()) {
                ParseImgTag(attributes);
            }
            return;
        case kTagMETA:
            OnMetaTag(attributes);
            return;
        case kTagTITLE:
            read_target_ = kReadDocTitle;
            return;
        case kTagBODY:
            OnBodyTag();
            return;
        case kTagPRE:
        case kTagHTML:
        case kTagHEAD:
            return;
        // Names missing from the tag table leave the switch and are compared as text below.
        case kTagUnknown:
            break;
        default:
            OnFormatTag(code, true, attributes);
            return;
    }
    const std::string lower = ascii_lower(name);
    if (lower == "pre" || lower == "!doctype" || lower == "html" || lower == "head") {
        return;
    }
    if (lower == "strong") {
        OnFormatTag(kTagB, true, attributes);
    } else if (lower == "em") {
        OnFormatTag(kTagI, true, attributes);
    } else if (lower == "hr") {
        if (CurrentNote()) {
            AppendLineFeed();
        }
    } else if (lower == "script") {
        in_script_ = true;
    } else {
        debug_log(4, "Unsupported start tag: [%s], offset: %d\n", name.c_str(),
                  static_cast<int>(GetOffset()));
    }
}

// Mirrors OnTagBegin. IMG and META have no end action, so their end tags fall through to the log
// line.
void FormatIO_HTML::OnTagEnd(const std::string& name) {
    if (!document) {
        return;
    }
    if (plain_mode && current_note_ < 0) {
        StartPlainNote();
    }
    const int code = html_tag_code(name);
    switch (code) {
        case kTagDL:
        case kTagDT:
        case kTagDD:
            OnTreeTag(code, false);
            return;
        case kTagA:
            if (CurrentNote()) {
                OnLinkEnd();
            }
            return;
        case kTagTITLE:
            read_target_ = kReadNowhere;
            return;
        case kTagBODY:
        case kTagPRE:
        case kTagHTML:
        case kTagHEAD:
            return;
        case kTagUnknown:
        case kTagIMG:
        case kTagMETA:
            break;
        default:
            OnFormatTag(code, false, "");
            return;
    }
    const std::string lower = ascii_lower(name);
    if (lower == "strong") {
        OnFormatTag(kTagB, false, "");
    } else if (lower == "em") {
        OnFormatTag(kTagI, false, "");
    } else if (lower == "script") {
        in_script_ = false;
    } else {
        debug_log(4, "Unsupported end tag: [%s], offset: %d\n", name.c_str(),
                  static_cast<int>(GetOffset()));
    }
}

// Keeps the tree position. A DL inside note A makes A the parent, the DTs in it become A's
// children, and the closing DL moves back to A's own parent.
void FormatIO_HTML::OnTreeTag(int code, bool begin) {
    NoteDocument& doc = *document;
    if (code == kTagDL) {
        if (begin) {
            if (plain_mode) {
                return;
            }
            // Must run before current_note_ is dropped below, as the repair writes its tags into
            // the current note.
            if (bullet_line_open_ || bullet_list_open_) {
                CloseUnclosedBullets();
            }
            // An outermost DL has no current note and leaves parent_note_ alone. A DT with no
            // anchor is inserted by this call and can still become a parent.
            if (CurrentNote()) {
                parent_note_ = current_note_;
                current_note_ = -1;
            }
        } else if (doc.IsValidIdx(parent_note_)) {
            parent_note_ = doc.GetIdxFromID(doc.notes[parent_note_].parent_id);
        }
        return;
    }
    if (code == kTagDT) {
        if (!begin || plain_mode) {
            return;
        }
        // Runs while current_note_ still names the previous note; the lines below replace that
        // state.
        FinishCurrentNote();
        // The note is made when its anchor gives its ID (TakeNoteID).
        pending_parent_id_ =
            doc.IsValidIdx(parent_note_) ? doc.notes[parent_note_].id : std::string();
        note_pending_ = true;
        // CurrentNote asserts that a pending note and a valid current note never exist together,
        // so both fields change here.
        current_note_ = -1;
        read_target_ = kReadNoteTitle;
        pictures_in_note_ = 0;
        text_end_ = 0;
        ResetTagIndex();
        return;
    }
    // DD
    if (begin) {
        if (plain_mode) {
            return;
        }
        // Text up to this point went to the title; from DD on it goes to the note's body.
        read_target_ = kReadNoteText;
        bullet_line_open_ = false;
        bullet_list_open_ = false;
        return;
    }
    NoteNode* note = CurrentNote();
    if (!note) {
        return;
    }
    if (bullet_line_open_ || bullet_list_open_) {
        CloseUnclosedBullets();
    }
    if (font_color_open_) {
        // A colour left open by FONT or a style must not run on: drop its
        // begin tag when no end tag followed it.
        const int open = FindOpenBegin(kFmtColorBegin);
        if (open >= 0) {
            RemoveTag(open);
        }
    }
}

// Generator and format version are matched as exact lower-case text in double quotes, while the
// http-equiv value is compared without regard to case.
void FormatIO_HTML::OnMetaTag(const std::string& attributes) {
    const std::string& text = attributes;
    std::string content;
    if (text.find("name=\"generator\"") != std::string::npos) {
        if (quoted_after(text, "content=", 0, content)) {
            // Splits at the last blank: "Some Editor 2.1" gives the name "Some Editor" and the
            // version "2.1". Without a blank neither field is set.
            const size_t blank = content.rfind(' ');
            if (blank != std::string::npos) {
                generator_version = content.substr(blank + 1);
                generator_name = content.substr(0, blank);
            }
        }
        return;
    }
    if (text.find("name=\"format_version\"") != std::string::npos) {
        if (quoted_after(text, "content=", 0, content)) {
            format_version = content;
        }
        return;
    }
    std::string http_equiv;
    if (GetAttribute(attributes, "http-equiv", http_equiv) &&
        ascii_lower(http_equiv) == "content-type" && GetAttribute(attributes, "content", content)) {
        const size_t at = content.find("charset=");
        if (at != std::string::npos) {
            // The 8 skips the length of "charset=", and the value ends at the next semicolon or at
            // the end of the string: "text/html; charset=utf-8" gives "utf-8".
            const std::string rest = content.substr(at + 8);
            SetCharset(rest.substr(0, rest.find(';')));
        }
    }
}

void FormatIO_HTML::OnBodyTag() {
    NoteDocument& doc = *document;
    if (note_pending_) {
        InsertPendingNote(std::string());
    }
    // A file counts as the program's own only if both generator fields were read and the name
    // matches. Foreign files get other rules for blanks, paragraphs and alignment in the text
    // events.
    foreign_ = !(!generator_name.empty() && !generator_version.empty() &&
                 generator_name.find("Quillbox") != std::string::npos);
    FormatIO_Base* own = doc.GetFormatIO();
    // If the document has a different format object, its title is left as it is.
    if (!own || own == this) {
        doc.title = doc_title_text_;
    }
    if (plain_mode) {
        // The TITLE end tag left the target at kReadNowhere, so plain mode must turn text reading
        // on again. Otherwise nothing is read until the first DT.
        read_target_ = kReadNoteText;
    } else {
        current_note_ = -1;
        read_target_ = kReadNowhere;
    }
    link_start_ = -1;
    pictures_in_note_ = 0;
    bullet_line_open_ = false;
    bullet_list_open_ = false;
}
