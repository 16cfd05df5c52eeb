#pragma once

// One formatting tag of a note's rich text.
//
// Formatting is a flat list of tags, not a tree: an odd kind begins a span of
// one formatting, the even kind after it ends that span, and the text between
// a begin tag and its matching end carries the formatting. Offsets are rich
// text positions (characters of the text plus one per picture).

#include "document/note_color.h"

#include <string>

#include "document/position_math.h"

// Tag kinds. Every odd kind k pairs with k + 1; 0 only asks to remove all
// formatting of a range and is never stored.
enum FmtTag : int {
    kFmtRemoveAll = 0,
    kFmtBoldBegin = 1,
    kFmtBoldEnd = 2,
    kFmtItalicBegin = 3,
    kFmtItalicEnd = 4,
    kFmtUnderlineBegin = 5,
    kFmtUnderlineEnd = 6,
    kFmtColorBegin = 7,
    kFmtColorEnd = 8,
    kFmtStrikeBegin = 9,
    kFmtStrikeEnd = 10,
    kFmtListBegin = 11,  // a bulleted list
    kFmtListEnd = 12,
    kFmtLineBegin = 13,  // one bulleted line of a list
    kFmtLineEnd = 14,
    kFmtBkgColorBegin = 15,
    kFmtBkgColorEnd = 16,
    kFmtFontBegin = 17,
    kFmtFontEnd = 18,
    kFmtAlignLeftBegin = 19,
    kFmtAlignLeftEnd = 20,
    kFmtAlignRightBegin = 21,
    kFmtAlignRightEnd = 22,
    kFmtAlignCenterBegin = 23,
    kFmtAlignCenterEnd = 24,
    kFmtSuperscriptBegin = 25,
    kFmtSuperscriptEnd = 26,
    kFmtSubscriptBegin = 27,
    kFmtSubscriptEnd = 28,
    kFmtAlignJustifyBegin = 29,
    kFmtAlignJustifyEnd = 30,
    kFmtLineSpacingBegin = 31,  // value: line spacing in percent
    kFmtLineSpacingEnd = 32,
    kFmtTextIndentBegin = 33,  // value: the indent
    kFmtTextIndentEnd = 34,
};

// The bullet character that starts every bulleted line in the text (U+2022).
inline constexpr const char kBulletChar[] = "\xE2\x80\xA2";

// The value of a tag whose kind carries none; for line spacing, single.
inline constexpr int kFmtDefaultValue = 100;

// Two colours are the same when red, green and blue are; the pixel value is
// the display's business and never compared.
inline bool same_color(const NoteColor& a, const NoteColor& b) {
    return a.red == b.red && a.green == b.green && a.blue == b.blue;
}

// "No text colour" and "no background" of the formatting state.
inline constexpr NoteColor kFmtBlack = {0, 0, 0, 0};
inline constexpr NoteColor kFmtWhite = {0, 65535, 65535, 65535};

// True for the begin kinds (odd, positive).
inline bool fmt_is_begin(int kind) {
    return kind % 2 == 1;
}
// The kind that closes or opens a span of `kind`; -1 for kind 0. Kinds read
// from documents can be any int: at the ends of the range the partner is the
// kind itself.
inline int fmt_partner(int kind) {
    if (kind == 0) {
        return -1;
    }
    return fmt_is_begin(kind) ? sat_add(kind, 1) : sat_sub(kind, 1);
}

struct FmtInfo {
    int kind = -1;  // an FmtTag
    int offset = -1;
    NoteColor color = {0, 0, 0, 0};  // kinds 7/8 and 15/16
    std::string font;                // kinds 17/18: family, style words, size
    int reserved = 0;                // carried along with the tag, never read
    int value = kFmtDefaultValue;    // kinds 31/32 (percent) and 33/34

    // Kind, offset, red, green, blue, value and font; not the pixel nor the
    // reserved int.
    bool operator==(const FmtInfo& other) const;

    // The tag has `kind` and the parameter that kind carries matches: the
    // colour for 7, 8, 15, 16; the font text (byte for byte) for 17; the value
    // for 31 to 34. Every other kind, 18 included, matches on the kind alone.
    bool IsSameFormat(int kind, const NoteColor& color, const std::string& font, int value) const;

    // The debug name of the tag's kind; for a font begin followed by
    // "[<font>]".
    std::string GetDebugText() const;

    // Colour, font and line-spacing begins and ends (text indent carries a
    // value but is no parameter kind: its spans need no nesting).
    static bool IsParamBeginTag(int kind);
    static bool IsParamEndTag(int kind);
    // "bold begin", "bullet list end", ...; "unknown" outside the table.
    static const char* GetTagName(int kind);
};
