// The HTML reader's text event and the tags of text structure: line breaks,
// bold, italic, underline and strike, superscript and subscript, headings,
// table rows and cells, paragraphs and bullet lists. Unbalanced markup is
// repaired as it is read, each repair logged at level 4.

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <string>
#include <string_view>

#include "document/heap_bytes.h"
#include "document/html/format_io_html.h"
#include "document/html/html_css_values.h"
#include "document/html/html_tag_table.h"
#include "document/note_document.h"
#include "document/utf8_offsets.h"
#include "foundation/debug_log.h"
#include "foundation/text_helpers.h"

namespace {

// Turns text events and structure tags into the text and formatting tags of the current note.
// OnText cleans the text and stores it by read_target_; OnFormatTag and OnBlockTag add begin and
// end tags at the current position, and the open flags remember what still needs closing. The
// note's formatting list is shadowed by two indexes, pair_tags_ and tag_offset_max_, so changes to
// it must go through AddTag, InsertTagSorted or RemoveTag, and ResetTagIndex must run when a new
// note starts. Positions count characters and pictures together.
bool is_blank_char(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Runs of blanks become one blank, in one pass.
void collapse_blanks(std::string& text) {
    // Only spaces are merged; tabs and line feeds pass through, so OnText turns line feeds into
    // spaces before it calls this.
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == ' ' && !out.empty() && out.back() == ' ') {
            continue;
        }
        out += c;
    }
    text.swap(out);
}

// The position of character `char_index` of the text: pictures stand at their
// own positions and the characters fill the others.
int position_of_char(const RichText& rt, int char_index) {
    // Needs the pictures in ascending offset order. With pictures at 0 and 3, character 2 starts
    // at 2, moves to 3 past the first picture and to 4 past the second.
    int position = char_index;
    for (const PixInfo& pic : rt.pictures) {
        if (pic.offset > position) {
            break;
        }
        ++position;
    }
    return position;
}

}  // namespace

// --- Helpers on the current note -----------------------------------------

NoteNode* FormatIO_HTML::CurrentNote() {
    // A pending note has not been made yet, so no note is current.
    assert(!note_pending_ || current_note_ < 0);
    // Asking for the current note creates it if it is pending, here without a given ID.
    // InsertPendingNote clears the flag, so this happens once per DT.
    if (note_pending_ && document) {
        InsertPendingNote(std::string());
    }
    // Also covers a refused insertion, which leaves a negative index; callers must handle the
    // null.
    if (!document || !document->IsValidIdx(current_note_)) {
        return nullptr;
    }
    return &document->notes[current_note_];
}

// The position just after the last character or picture: 5 characters and 2 pictures give 7. It is
// 0 without a note.
int FormatIO_HTML::CurrentPosition() {
    NoteNode* note = CurrentNote();
    return note ? note->rich_text.GetTextLength() + pictures_in_note_ : 0;
}

namespace {

// The slot of a tag kind in the reader's tag index: one per begin kind and
// its end kind (begin kinds are odd, their end kinds the next even number);
// 0 for other kinds.
constexpr size_t pair_slot(int kind) {
    // Kinds 1 and 2 give slot 1, kinds 3 and 4 give slot 2. Slot 0 is shared by unrelated kinds,
    // so a search in a slot must still compare the kind.
    return kind >= kFmtBoldBegin && kind <= kFmtTextIndentEnd ? static_cast<size_t>((kind + 1) / 2)
                                                              : 0;
}

}  // namespace

// Appends a tag at the end of the formatting list without sorting, so it suits positions at the
// end of the text. A tag that belongs earlier goes through InsertTagSorted.
void FormatIO_HTML::AddTag(int kind, int position, const NoteColor* color, const std::string* font,
                           int value) {
    NoteNode* note = CurrentNote();
    if (!note) {
        return;
    }
    FmtInfo tag;
    tag.kind = kind;
    tag.offset = position;
    if (color) {
        tag.color = *color;
    }
    if (font) {
        tag.font = *font;
    }
    tag.value = value;
    FmtInfoList& tags = note->rich_text.formatting;
    std::vector<int>& own = pair_tags_[pair_slot(kind)];
    // The limit is checked before anything changes, so a refused tag leaves the list and both
    // indexes in step.
    if (!MayAddTag(tags, own)) {
        return;
    }
    // The count before the append is the new tag's index: with 3 tags in the list the new one is
    // number 3.
    own.push_back(tags.GetCount());
    tags.Add(tag);
    CountNoteItem(heap_bytes::of(tags[tags.GetCount() - 1].font));
    UpdateOffsetMax(tags.GetCount() - 1);
}

// The stored indexes refer to one note's formatting list and would point at wrong tags in the next
// note.
void FormatIO_HTML::ResetTagIndex() {
    // Stops the build if the range of tag kinds changes without the number of slots.
    static_assert(kTagPairSlots == pair_slot(kFmtTextIndentEnd) + 1, "one slot per kind pair");
    for (std::vector<int>& list : pair_tags_) {
        list.clear();
    }
    tag_offset_max_.clear();
}

// Rebuilds the running maximum of the offsets from `index` on; the entries before it must be right
// already. Offsets 2, 7, 5, 9 give 2, 7, 7, 9. Such a row never falls, so InsertTagSorted can
// search it by halves even where the offsets themselves are out of order.
void FormatIO_HTML::UpdateOffsetMax(int index) {
    const FmtInfoList& tags = document->notes[current_note_].rich_text.formatting;
    tag_offset_max_.resize(static_cast<size_t>(tags.GetCount()));
    // The lowest int lets the first tag's offset win.
    int max = index > 0 ? tag_offset_max_[index - 1] : INT32_MIN;
    for (int i = index; i < tags.GetCount(); ++i) {
        max = std::max(max, tags[i].offset);
        tag_offset_max_[i] = max;
    }
}

// Closes the begin tag at `begin_index` with the next kind number, repeating its colour, font and
// value. An index of -1 from the find methods does nothing.
void FormatIO_HTML::AddEndFor(int begin_index, int position) {
    NoteNode* note = CurrentNote();
    if (!note || begin_index < 0 || begin_index >= note->rich_text.formatting.GetCount()) {
        return;
    }
    // A copy, because AddTag appends to the list this tag sits in.
    const FmtInfo begin = note->rich_text.formatting[begin_index];
    AddTag(begin.kind + 1, position, &begin.color, &begin.font, begin.value);
}

void FormatIO_HTML::RemoveTag(int index) {
    NoteNode* note = CurrentNote();
    if (!note || index < 0 || index >= note->rich_text.formatting.GetCount()) {
        return;
    }
    FmtInfoList& tags = note->rich_text.formatting;
    // The slot must be found before the removal, while the index still leads to this tag and its
    // kind.
    std::vector<int>& own = pair_tags_[pair_slot(tags[index].kind)];
    // The search needs the list in ascending order and the index present in it; adding and
    // inserting tags keep both true.
    own.erase(std::lower_bound(own.begin(), own.end(), index));
    // Indexes after the removed tag move back by one; they are at the ends
    // of the lists.
    for (std::vector<int>& list : pair_tags_) {
        // Removing tag 4 turns a list of 1, 6, 9 into 1, 5, 8; the walk from the back stops at 1.
        for (auto it = list.rbegin(); it != list.rend() && *it > index; ++it) {
            --*it;
        }
    }
    tags.Remove(index);
    // The maxima from this index on may have rested on the removed tag, and the array must shrink
    // with the list.
    UpdateOffsetMax(index);
}

void FormatIO_HTML::InsertTagSorted(const FmtInfo& tag) {
    NoteNode* note = CurrentNote();
    if (!note) {
        return;
    }
    // After every tag at or before its offset: the first index whose tag
    // lies beyond it, as FmtInfoList::InsertSorted finds it by a walk.
    if (!MayAddTag(note->rich_text.formatting, pair_tags_[pair_slot(tag.kind)])) {
        return;
    }
    // The first running maximum above the offset belongs to the first tag above it. With maxima 2,
    // 7, 7, 9 an offset of 7 gives index 3, behind the tags already at 7.
    const int index = static_cast<int>(
        std::upper_bound(tag_offset_max_.begin(), tag_offset_max_.end(), tag.offset) -
        tag_offset_max_.begin());
    note->rich_text.formatting.InsertAt(index, tag);
    CountNoteItem(heap_bytes::of(tag.font));
    UpdateOffsetMax(index);
    // The old indexes move up before the new one is recorded; the other way round the new index
    // would be moved as well.
    for (std::vector<int>& list : pair_tags_) {
        for (auto it = list.rbegin(); it != list.rend() && *it >= index; ++it) {
            ++*it;
        }
    }
    std::vector<int>& own = pair_tags_[pair_slot(tag.kind)];
    own.insert(std::lower_bound(own.begin(), own.end(), index), index);
}

// Looks only at the last tag of the pair: a begin there is still open, while an end there means
// nothing is open and gives -1.
int FormatIO_HTML::FindOpenBegin(int kind) {
    NoteNode* note = CurrentNote();
    const std::vector<int>& list = pair_tags_[pair_slot(kind)];
    if (!note || list.empty()) {
        return -1;
    }
    const int last = list.back();
    return note->rich_text.formatting[last].kind == kind ? last : -1;
}

int FormatIO_HTML::FindLast(int kind) {
    NoteNode* note = CurrentNote();
    if (!note) {
        return -1;
    }
    const std::vector<int>& list = pair_tags_[pair_slot(kind)];
    // Unlike FindOpenBegin this walks back past the other kinds in the slot, so it also finds a
    // begin tag that has since been closed.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if (note->rich_text.formatting[*it].kind == kind) {
            return *it;
        }
    }
    return -1;
}

int FormatIO_HTML::FindColorBeginAt(int position) {
    NoteNode* note = CurrentNote();
    if (!note) {
        return -1;
    }
    const FmtInfoList& tags = note->rich_text.formatting;
    const std::vector<int>& list = pair_tags_[pair_slot(kFmtColorBegin)];
    // Tags stand in position order: find the first colour tag at `position`.
    auto it = std::lower_bound(list.begin(), list.end(), position,
                               [&tags](int index, int pos) { return tags[index].offset < pos; });
    // Begin and end tags share the slot, so an end tag may stand first at the same position; the
    // loop steps over it to the begin tag.
    for (; it != list.end() && tags[*it].offset == position; ++it) {
        if (tags[*it].kind == kFmtColorBegin) {
            return *it;
        }
    }
    return -1;
}

// All body text goes through here, so that the size limit and text_end_ are kept up. Text over the
// limit is dropped whole.
void FormatIO_HTML::AppendToNote(const std::string& text) {
    NoteNode* note = CurrentNote();
    if (!note || text.empty()) {
        return;
    }
    RichText& rt = note->rich_text;
    const std::string& current = rt.GetText();
    if (!MayGrow(heap_bytes::string_growth(static_cast<int64_t>(current.size()),
                                           static_cast<int64_t>(current.capacity()),
                                           static_cast<int64_t>(text.size())))) {
        return;
    }
    // Must be taken before the append, as text_end_ is counted from the old end of the note.
    const int before = rt.GetTextLength() + pictures_in_note_;
    size_t last = text.size();
    while (last > 0 && is_blank_char(text[last - 1])) {
        --last;
    }
    // text_end_ is the position after the last character that is not blank: appending "ab" and two
    // blanks at position 10 sets it to 12. Text of blanks alone leaves it unchanged. The blanks
    // are single bytes in UTF-8, so the cut cannot split a character.
    if (last > 0) {
        text_end_ = before + utf8_length(std::string_view(text).substr(0, last));
    }
    rt.AppendText(text.c_str(), utf8_length(text));
}

void FormatIO_HTML::AppendLineFeed() {
    AppendToNote("\n");
}

// --- Text ------------------------------------------------------------------

void FormatIO_HTML::OnText(std::string& text) {
    // Cleans the text in place, in the caller's string, then stores it by read_target_. The order
    // of the steps below matters.
    if (in_script_ || !document) {
        return;
    }
    // A NUL byte would cut the text where the model takes it as a C string.
    if (text.find('\0') != std::string::npos) {
        text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
    }
    // Pairs go first; replacing single carriage returns first would turn one line break into two.
    replace_all(text, "\r\n", "\n");
    replace_char(text, '\r', '\n');
    const bool pre = IsInsidePre();
    // A line feed right after or before a tag counts as source layout. In the program's own files
    // it is dropped; in foreign files it becomes a blank, so that words on both sides of a tag do
    // not run together.
    if (!pre) {
        if (!text.empty() && text.front() == '\n') {
            if (foreign_) {
                text.front() = ' ';
            } else {
                text.erase(0, 1);
            }
        }
        if (!text.empty() && text.back() == '\n') {
            if (foreign_) {
                text.back() = ' ';
            } else {
                text.pop_back();
            }
        }
    }
    // Tested before the plain note is started, so text that was just a dropped line feed does not
    // create a note.
    if (text.empty()) {
        return;
    }
    if (plain_mode && current_note_ < 0) {
        StartPlainNote();
    }

    switch (read_target_) {
        case kReadNoteText: {
            NoteNode* note = CurrentNote();
            if (!note) {
                return;
            }
            // Once a BR or a paragraph was seen, or in foreign files, line breaks come from tags,
            // and a raw line feed is no more than a blank. Inside PRE it keeps its meaning.
            if ((foreign_ || fold_line_feeds_ || paragraph_seen_) && !pre) {
                replace_char(text, '\n', ' ');
            }
            if (foreign_ && !pre) {
                // Runs after the line feeds became blanks, so that mixed runs shrink too, and
                // before UnescapeText, while the entity can still be matched as text.
                collapse_blanks(text);
                replace_all(text, " &nbsp;", "&nbsp;");
                const std::string& current = note->rich_text.GetText();
                // A blank at the start of the note or of a line would show as an indent that the
                // page does not have.
                if ((current.empty() || current.back() == '\n') && !text.empty() &&
                    text.front() == ' ') {
                    text.erase(0, 1);
                }
            }
            UnescapeText(text);
            if (bullet_line_open_) {
                const size_t lf = text.find('\n');
                if (lf != std::string::npos) {
                    AppendLineFeed();
                    document->SetModified(true);
                    debug_log(4, "Detected unclosed bulleted line - fixing\n");
                    AddTag(kFmtLineEnd,
                           CurrentPosition() + utf8_length(std::string_view(text).substr(0, lf)));
                    bullet_line_open_ = false;
                }
            }
            AppendToNote(text);
            if (in_link_) {
                link_text_ += text;
            }
            return;
        }
        case kReadNoteTitle: {
            text.erase(std::remove_if(text.begin(), text.end(),
                                      [](char c) { return c == '\r' || c == '\n'; }),
                       text.end());
            UnescapeText(text);
            link_text_ = text;
            // The title grows with each text event, since tags inside it split the text; a BR
            // between the pieces adds its line feed in OnFormatTag.
            if (NoteNode* note = CurrentNote()) {
                note->title += text;
            }
            return;
        }
        case kReadDocTitle:
            UnescapeText(text);
            doc_title_text_ = text;
            return;
        case kReadNowhere:
            return;
    }
}

// --- Inline and block tags ------------------------------------------------

void FormatIO_HTML::OnFormatTag(int code, bool begin, const std::string& attributes) {
    // Fetching the note first means that a formatting tag also creates a pending note. Without a
    // note the flags still change, but nothing is written.
    NoteNode* note = CurrentNote();
    switch (code) {
        case kTagBR:
            // From now on OnText treats raw line feeds as blanks, because this file marks its line
            // breaks with tags.
            fold_line_feeds_ = true;
            if (note) {
                if (read_target_ == kReadNoteTitle) {
                    note->title += "\n";
                } else {
                    AppendLineFeed();
                }
            }
            return;
        case kTagB:
            OnEmphasis(begin, kFmtBoldBegin, bold_open_, "bold", "b");
            return;
        case kTagI:
            OnEmphasis(begin, kFmtItalicBegin, italic_open_, "italic", "i");
            return;
        case kTagU:
            OnEmphasis(begin, kFmtUnderlineBegin, underline_open_, "underline", "u");
            return;
        case kTagS:
            OnEmphasis(begin, kFmtStrikeBegin, strike_open_, "strikethrough", "s");
            return;
        case kTagFONT:
            OnFontTag(begin, attributes);
            return;
        case kTagSUP:
            // Superscript and subscript have no open flag: begin and end tags are stored just as
            // they come.
            if (note) {
                AddTag(begin ? kFmtSuperscriptBegin : kFmtSuperscriptEnd, CurrentPosition());
            }
            return;
        case kTagSUB:
            if (note) {
                AddTag(begin ? kFmtSubscriptBegin : kFmtSubscriptEnd, CurrentPosition());
            }
            return;
        default:
            OnBlockTag(code, begin, attributes, note);
            return;
    }
}

// Lists, spans, paragraphs, table cells, divisions and headings: the tags
// that shape lines rather than characters.
void FormatIO_HTML::OnBlockTag(int code, bool begin, const std::string& attributes,
                               NoteNode* note) {
    // The note is passed in by OnFormatTag and may be null; the list, span and paragraph methods
    // look it up again themselves.
    switch (code) {
        case kTagUL:
        case kTagOL:
            if (begin) {
                OnListBegin();
            } else {
                OnListEnd();
            }
            return;
        case kTagLI:
            if (begin) {
                OnListItemBegin();
            } else {
                OnListItemEnd();
            }
            return;
        case kTagSPAN:
            if (begin) {
                OnSpanBegin(attributes);
            } else {
                OnSpanEnd();
            }
            return;
        case kTagP:
            if (begin) {
                OnParagraphBegin(attributes);
            } else {
                OnParagraphEnd();
            }
            return;
        case kTagTR:
            // A table switches the reader to the foreign rules for the text that follows too, not
            // just for its cells. Cells end with a tab and rows with a line feed, so a row of a
            // and b becomes a, tab, b, tab, line feed.
            if (begin) {
                foreign_ = true;
            } else if (note) {
                AppendLineFeed();
            }
            return;
        case kTagTD:
            if (begin) {
                foreign_ = true;
            } else if (note) {
                AppendToNote("\t");
            }
            return;
        case kTagDIV:
            if (begin) {
                OnDivBegin(attributes);
            } else if (note && foreign_) {
                AppendLineFeed();
            }
            return;
        default:
            // A heading's begin tag does nothing; its end tag finishes the line.
            if (code >= kTagH1 && code <= kTagH6 && !begin && note) {
                AppendLineFeed();
            }
            return;
    }
}

// Serves four styles through the flag passed by reference. Nesting is not counted: two B tags
// around a word give one begin tag, the first end tag closes it and the second is only logged.
void FormatIO_HTML::OnEmphasis(bool begin, int begin_kind, bool& open, const char* name,
                               const char* short_name) {
    NoteNode* note = CurrentNote();
    if (begin) {
        if (note && !open) {
            AddTag(begin_kind, CurrentPosition());
        }
        open = true;
        return;
    }
    if (!open) {
        debug_log(4, "Detected %s close tag with no opening tag before\n", name);
    } else if (note) {
        FmtInfoList& tags = note->rich_text.formatting;
        const int last = tags.GetCount() - 1;
        const int position = CurrentPosition();
        if (last >= 0 && tags[last].kind == begin_kind && tags[last].offset == position) {
            RemoveTag(last);
            debug_log(4, "Skip adding empty <%s></%s> block\n", short_name, short_name);
        } else {
            AddTag(begin_kind + 1, position);
        }
    }
    open = false;
}

// --- Paragraphs -------------------------------------------------------------

void FormatIO_HTML::OnParagraphBegin(const std::string& attributes) {
    paragraph_seen_ = true;
    // Collects the colour kinds this paragraph opens, so that OnParagraphEnd closes these and no
    // others.
    paragraph_kinds_.clear();
    NoteNode* note = CurrentNote();
    if (!note) {
        return;
    }
    const int position = CurrentPosition();
    std::string style;
    if (GetAttribute(attributes, "style", style)) {
        std::string value;
        // The plain background property is tried first; background-color counts only when it is
        // absent.
        if (GetStyleValue(style, "background", value) ||
            GetStyleValue(style, "background-color", value)) {
            background_open_ = true;
            ApplyStyleColor(value, kFmtBkgColorBegin,
                            "Detect already open bkg color span, will close that one\n",
                            paragraph_kinds_);
        }
        if (GetStyleValue(style, "color", value)) {
            font_color_open_ = true;
            ApplyStyleColor(value, kFmtColorBegin,
                            "Detect already open color span, close this one\n", paragraph_kinds_);
        }
    }
    const std::string& text = attributes;
    // Without a matching align attribute the paragraph counts as left. OnParagraphEnd takes this
    // begin tag back in the usual case.
    int kind = kFmtAlignLeftBegin;
    if (text.find("align=\"right\"") != std::string::npos) {
        kind = kFmtAlignRightBegin;
    } else if (text.find("align=\"center\"") != std::string::npos) {
        kind = kFmtAlignCenterBegin;
    } else if (text.find("align=\"justify\"") != std::string::npos) {
        kind = kFmtAlignJustifyBegin;
    }
    // An alignment that is already open gets no second begin tag, since one flag can match just
    // one end tag. Foreign files get no alignment tags at all.
    if (align_right_open_ && kind == kFmtAlignRightBegin) {
        debug_log(4, "Cleanup invalid align right opening tag\n");
    } else if (align_center_open_ && kind == kFmtAlignCenterBegin) {
        debug_log(4, "Cleanup invalid align center opening tag\n");
    } else if (!foreign_) {
        AddTag(kind, position);
        if (kind == kFmtAlignRightBegin) {
            align_right_open_ = true;
        }
        if (kind == kFmtAlignCenterBegin) {
            align_center_open_ = true;
        }
    }
}

void FormatIO_HTML::OnParagraphEnd() {
    NoteNode* note = CurrentNote();
    if (!note) {
        return;
    }
    FmtInfoList& tags = note->rich_text.formatting;
    const int position = CurrentPosition();
    if (!tags.IsEmpty()) {
        // Colours are closed before line feeds are added, so they end with the paragraph's text.
        // One that was closed earlier gives -1 and is skipped.
        for (int kind : paragraph_kinds_) {
            const int open = FindOpenBegin(kind);
            if (open >= 0) {
                AddEndFor(open, position);
            }
        }
    }
    paragraph_kinds_.clear();
    // Foreign paragraphs are set apart by an empty line, but not while a title is being read.
    if (foreign_ && read_target_ == kReadNoteText) {
        AppendToNote("\n\n");
    }
    if (foreign_ || tags.IsEmpty()) {
        return;
    }
    // Picks the alignment opened last, as the highest index in the list, so that an end tag closes
    // the innermost one.
    int best = -1;
    for (int kind :
         {kFmtAlignLeftBegin, kFmtAlignRightBegin, kFmtAlignCenterBegin, kFmtAlignJustifyBegin}) {
        best = std::max(best, FindOpenBegin(kind));
    }
    if (best < 0) {
        return;
    }
    switch (tags[best].kind) {
        // Left is the default, so a plain left paragraph loses its begin tag and leaves no trace
        // in the list. Inside an open right or centre alignment it is a real change and gets an
        // end tag.
        case kFmtAlignLeftBegin:
            if (align_right_open_ || align_center_open_) {
                AddTag(kFmtAlignLeftEnd, position);
            } else {
                RemoveTag(best);
            }
            break;
        case kFmtAlignRightBegin:
            if (align_right_open_) {
                AddTag(kFmtAlignRightEnd, position);
                align_right_open_ = false;
            }
            break;
        case kFmtAlignCenterBegin:
            if (align_center_open_) {
                AddTag(kFmtAlignCenterEnd, position);
                align_center_open_ = false;
            }
            break;
        default:
            AddTag(kFmtAlignJustifyEnd, position);
            break;
    }
}

// --- Bullet lists -----------------------------------------------------------

void FormatIO_HTML::OnListBegin() {
    if (!CurrentNote()) {
        return;
    }
    // Lists are kept one level deep: a list inside a list first closes the outer one and its open
    // line.
    if (bullet_line_open_ || bullet_list_open_) {
        CloseUnclosedBullets();
    }
    AddTag(kFmtListBegin, CurrentPosition());
    bullet_list_open_ = true;
}

// Ends a bullet line whose end tag is missing, at the current end of the text. The line feed goes
// in first, so the end tag stands behind it just as in OnListItemEnd.
void FormatIO_HTML::CloseBulletLine() {
    debug_log(4, "Detected unclosed bulleted line - fixing\n");
    AppendLineFeed();
    // The repair puts text into the note that the file does not hold, so the document counts as
    // changed.
    document->SetModified(true);
    AddTag(kFmtLineEnd, CurrentPosition());
    bullet_line_open_ = false;
}

void FormatIO_HTML::OnListItemBegin() {
    NoteNode* note = CurrentNote();
    if (!note) {
        return;
    }
    if (bullet_line_open_) {
        CloseBulletLine();
    } else if (foreign_) {
        const std::string& text = note->rich_text.GetText();
        // A bullet has to start its own line, and foreign text before the list may not end with a
        // line feed.
        if (!text.empty() && text.back() != '\n') {
            AppendLineFeed();
        }
    }
    AddTag(kFmtLineBegin, CurrentPosition());
    // The place of the bullet is kept in bytes for searching the text and in characters for
    // computing positions. Both must be taken before the bullet is appended.
    bullet_line_byte_ = note->rich_text.GetText().size();
    bullet_line_char_ = note->rich_text.GetTextLength();
    AppendToNote(kBulletChar);
    bullet_line_open_ = true;
}

void FormatIO_HTML::OnListItemEnd() {
    if (!bullet_line_open_) {
        debug_log(4, "Invalid bullet line closing tag - no matching opening tag\n");
    } else if (CurrentNote()) {
        // The line feed belongs to the bullet line: with text ending at position 8 it stands at 8
        // and the end tag gets position 9.
        AppendLineFeed();
        AddTag(kFmtLineEnd, CurrentPosition());
    }
    bullet_line_open_ = false;
}

void FormatIO_HTML::OnListEnd() {
    if (!bullet_list_open_) {
        debug_log(4, "Invalid bullet list closing tag - no matching opening tag\n");
    } else if (CurrentNote()) {
        // An open line is closed first, so that its end tag comes before the end of the list.
        if (bullet_line_open_) {
            CloseBulletLine();
        }
        AddTag(kFmtListEnd, CurrentPosition());
    }
    bullet_list_open_ = false;
}

// Repairs lists after more text may have followed them. Unlike CloseBulletLine it adds no text,
// but places the missing end tags back where the line ended.
void FormatIO_HTML::CloseUnclosedBullets() {
    NoteNode* note = CurrentNote();
    if (bullet_line_open_) {
        debug_log(4, "Detected unclosed bulleted line - fixing\n");
        // The line's begin tag is the last one: only a list item adds one.
        const int begin = FindLast(kFmtLineBegin);
        if (note && begin >= 0) {
            RichText& rt = note->rich_text;
            const std::string& text = rt.GetText();
            // The first line feed after the bullet ends the line; without one the line runs to the
            // current end of the note.
            const size_t lf = text.find('\n', bullet_line_byte_);
            int position = CurrentPosition();
            if (lf != std::string::npos) {
                const int lf_char =
                    bullet_line_char_ + utf8_length(std::string_view(text).substr(
                                            bullet_line_byte_, lf - bullet_line_byte_));
                // Turns the character count into a position and steps past the line feed. A bullet
                // at character 10 with the line feed 6 characters on gives 16, one picture before
                // it makes that 17, and the end tag stands at 18.
                position = position_of_char(rt, lf_char) + 1;
            }
            FmtInfo end;
            end.kind = kFmtLineEnd;
            end.offset = position;
            // Sorted insertion is needed because tags of later text may already stand behind this
            // position.
            InsertTagSorted(end);
        }
        bullet_line_open_ = false;
    }
    if (bullet_list_open_) {
        debug_log(4, "Detected unclosed bulleted list - fixing\n");
        // Runs after the line repair, so it finds the line end just inserted. At an equal offset
        // InsertTagSorted puts the new tag last, so the list's end follows the line's end.
        const int line_end = FindLast(kFmtLineEnd);
        if (note && line_end >= 0) {
            FmtInfo end;
            end.kind = kFmtListEnd;
            end.offset = note->rich_text.formatting[line_end].offset;
            InsertTagSorted(end);
        }
        bullet_list_open_ = false;
    }
}
