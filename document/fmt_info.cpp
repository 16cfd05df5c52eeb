/*
 * Compares formatting tags with each other and with a wanted format, classifies parameter kinds,
 * and names kinds for debugging. Equality includes the offset, while IsSameFormat leaves it out,
 * so that a begin and an end at different offsets can be paired through it. Nothing here changes a
 * tag or keeps state between calls.
 */
#include "document/fmt_info.h"

bool FmtInfo::operator==(const FmtInfo& other) const {
    return kind == other.kind && offset == other.offset && same_color(color, other.color) &&
           value == other.value && font == other.font;
}

bool FmtInfo::IsSameFormat(int want_kind, const NoteColor& want_color, const std::string& want_font,
                           int want_value) const {
    if (kind != want_kind) {
        return false;
    }
    // The kinds already agree here, so arguments this kind does not use may hold anything. A font
    // end falls to the default: an end that carries one font text also matches a query for
    // another.
    switch (kind) {
        case kFmtColorBegin:
        case kFmtColorEnd:
        case kFmtBkgColorBegin:
        case kFmtBkgColorEnd:
            return same_color(color, want_color);
        case kFmtFontBegin:
            return font == want_font;
        case kFmtLineSpacingBegin:
        case kFmtLineSpacingEnd:
        case kFmtTextIndentBegin:
        case kFmtTextIndentEnd:
            return value == want_value;
        default:
            return true;
    }
}

std::string FmtInfo::GetDebugText() const {
    std::string text = GetTagName(kind);
    if (kind == kFmtFontBegin) {
        text += "[" + font + "]";
    }
    return text;
}

bool FmtInfo::IsParamBeginTag(int kind) {
    return kind == kFmtColorBegin || kind == kFmtBkgColorBegin || kind == kFmtFontBegin ||
           kind == kFmtLineSpacingBegin;
}

bool FmtInfo::IsParamEndTag(int kind) {
    return kind == kFmtColorEnd || kind == kFmtBkgColorEnd || kind == kFmtFontEnd ||
           kind == kFmtLineSpacingEnd;
}

const char* FmtInfo::GetTagName(int kind) {
    static const char* const kNames[] = {
        "remove formatting", "bold begin",          "bold end",          "italic begin",
        "italic end",        "underline begin",     "underline end",     "color begin",
        "color end",         "strike begin",        "strike end",        "bullet list begin",
        "bullet list end",   "bullet line begin",   "bullet line end",   "bkg color begin",
        "bkg color end",     "font begin",          "font end",          "align left begin",
        "align left end",    "align right begin",   "align right end",   "align center begin",
        "align center end",  "superscript begin",   "superscript end",   "subscript begin",
        "subscript end",     "align justify begin", "align justify end", "line spacing begin",
        "line spacing end",  "text indent begin",   "text indent end",
    };
    // The table is indexed by the kind itself, so its 35 entries must stay in the order of FmtTag,
    // 0 to 34. A kind of 35 or -1 gets "unknown" instead of a read outside the table.
    if (kind < 0 || kind >= static_cast<int>(sizeof(kNames) / sizeof(kNames[0]))) {
        return "unknown";
    }
    return kNames[kind];
}
