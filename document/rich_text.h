#pragma once

// The content of one note: UTF-8 text with formatting tags, pictures, links
// and anchors standing at places inside it.
//
// Position space: positions run from 0 to GetLength(), the characters of the
// text plus one per picture. A picture occupies exactly its offset; the
// characters fill the other positions in their order. So the text "ab" with
// a picture at 1 has length 3: 0 is 'a', 1 the picture, 2 'b'. Tags, links
// and anchors use the same positions; GetLength() itself is a valid place
// for tags and anchors. Every operation clamps the positions it is given to
// the content it has: offsets in uploaded documents can be anything.

#include <string>
#include <vector>

#include "document/anchor_list.h"
#include "document/fmt_info_list.h"
#include "document/link_info.h"
#include "document/pic_list.h"

// One found occurrence for RichText::ReplaceMatches.
struct TextMatch {
    int char_index = 0;   // first character in the text (pictures not counted)
    int char_length = 0;  // characters
    int byte_offset = 0;  // of the first character in the text
    int byte_length = 0;
};

class RichText {
  public:
    FmtInfoList formatting;
    PicList pictures;  // by offset; picture offsets distinct and increasing
    LinkInfoList links;
    AnchorList anchors;

    const std::string& GetText() const { return text_; }

    // Releases the pictures' references and empties everything.
    void Clear();
    // Becomes a copy of `other`; its text and formatting, which a large note
    // holds megabytes of, are copied a part at a time (string_parts.h).
    void CopyInParts(const RichText& other);
    // Replaces the text alone (nothing else moves).
    void SetText(std::string text);
    // Appends `text`; `length` is its character count when known, else -1.
    void AppendText(const char* text, int length);

    // Characters of the text (cached).
    int GetTextLength() const;
    // Characters plus pictures.
    int GetLength() const { return GetTextLength() + pictures.GetCount(); }
    // The text of the positions [start, start + count), pictures left out;
    // empty for count <= 0 or start < 0.
    std::string GetTextRange(int start, int count) const;
    // The positions where the line holding `position` begins and ends (a line
    // feed at `position` belongs to the next line); false, with both -1,
    // outside [0, GetLength()].
    bool GetLineRange(int position, int& line_start, int& line_end) const;
    // The next run of equally formatted text, or the picture, at `position`,
    // with the formatting in force there; advances `position` to the run's end
    // (-1 after the last run). With split_at_line_break a run ends after a
    // line feed (which belongs to no run; line_break is then set). Call from 0
    // until position becomes -1. False for a position outside the content.
    bool GetFormattingAt(int& position, std::string& text, GdkPixbuf*& picture, FmtState& state,
                         bool& line_break, bool split_at_line_break) const;

    bool IsTextEmpty() const { return text_.empty() && pictures.IsEmpty(); }
    bool IsPlainText() const {
        return formatting.IsEmpty() && links.GetCount() == 0 && pictures.IsEmpty();
    }
    bool IsSinglePicture() const {
        return text_.empty() && links.GetCount() == 0 && pictures.GetCount() == 1;
    }

    // --- Edits that keep every list in step ---------------------------------

    // Fills `target` with the content of [start, start + count): text,
    // pictures (with a reference each), the links and formatting of the
    // range, anchors of [start, start + count]. A copy that begins inside a
    // bulleted line gets the bullet character in front. A range beyond the
    // content leaves target empty (logged at level 4).
    void CopyRange(RichText& target, int start, int count) const;
    // Inserts other's content at `position` (beyond the end: at the end,
    // logged at level 4). Bulleted content inserted inside a list starts on a
    // line of its own.
    void Insert(const RichText& other, int position);
    // Inserts one picture; its offset counts from `position`.
    void InsertPicture(int position, const PixInfo& picture);
    // Deletes [start, start + count) with what lies in it. byte_hint, when
    // >= 0, is the byte offset of the first deleted character.
    void DeleteRange(int start, int count, int byte_hint);
    // Replaces every match by `replacement`, keeping every list in step. The
    // matches are sorted and get their positions written back as char_index;
    // the replaced texts are appended to removed_out when given. Matches
    // that fall outside the text or overlap an earlier one are dropped.
    void ReplaceMatches(std::vector<TextMatch>& matches, const RichText& replacement,
                        std::vector<std::string>* removed_out);

    // --- Edits of the text alone (the lists do not move) -------------------

    // In front of character `char_index`; at or past the end: appended.
    // Nothing for a negative index.
    void InsertTextAt(const char* text, int char_index);
    // At a byte offset (clamped to the text).
    void InsertTextAtByte(const char* text, int byte_offset);
    // Erases `count` bytes from byte_offset (fewer at the end), or for
    // count <= 0 cuts the text at byte_offset.
    void EraseTextBytes(int byte_offset, int count);
    // Every occurrence of `from`, left to right, becomes `to`.
    void ReplaceAllText(const char* from, const char* to);

  private:
    // The position of character `char_index`: the character index plus the
    // pictures that come before that character.
    int PositionOfChar(int char_index) const;
    // Insert without the line feed rule; position is within the content.
    void InsertContent(const RichText& other, int position);

    std::string text_;
    mutable int length_ = 0;  // characters of text_; -1 while not counted
};
