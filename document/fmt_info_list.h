#pragma once

// The formatting tags of one note's rich text.
//
// Invariants of a well-formed list, which every operation here leaves behind
// when given one: tags stand in ascending offset order; every begin tag has a
// matching end tag later in the list; spans of one kind do not overlap (they
// may touch). Lists read from documents are taken as they come: every
// operation stays memory-safe on any list and any offsets, and Normalize and
// NoteNode::AutoFix are the repairs.
//
// Indexes are 0-based; -1 means "none".

#include <cstddef>
#include <string>
#include <vector>

#include "document/fmt_info.h"
#include "document/string_parts.h"

// The formatting in force at a position, as GetStateAt builds it.
struct FmtState {
    std::string font;          // empty: no font
    NoteColor fg = kFmtBlack;  // black: no text colour
    NoteColor bg = kFmtWhite;  // white: no background
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool strike = false;
    bool list = false;
    bool line = false;

    void Reset() { *this = FmtState(); }
};

class FmtInfoList {
  public:
    FmtInfoList() = default;
    FmtInfoList& operator=(const std::vector<FmtInfo>& tags);
    // A copy of `other`'s tags, made a part at a time (string_parts.h).
    void CopyInParts(const FmtInfoList& other);

    int GetCount() const { return static_cast<int>(tags_.size()); }
    // Tags the list has room for without growing.
    size_t GetCapacity() const { return tags_.capacity(); }
    bool IsEmpty() const { return tags_.empty(); }
    void Clear() { tags_.clear(); }
    // Appends without ordering (readers append in file order, then sort).
    // A list grows in parts: a large note holds hundreds of thousands.
    void Add(const FmtInfo& tag) {
        reserve_in_parts(tags_, 1);
        tags_.push_back(tag);
    }
    // An index outside [0, count] appends.
    void InsertAt(int index, const FmtInfo& tag);
    // An index outside the list does nothing.
    void Remove(int index);
    int CountTag(int kind) const;

    const FmtInfo& operator[](int index) const { return tags_[index]; }
    FmtInfo& operator[](int index) { return tags_[index]; }
    std::vector<FmtInfo>::const_iterator begin() const { return tags_.begin(); }
    std::vector<FmtInfo>::const_iterator end() const { return tags_.end(); }

    // Same count, and for every tag of this list the other holds a tag of the
    // same kind at the same offset (parameters are not compared).
    bool operator==(const FmtInfoList& other) const;

    // Orders the tags by offset and, at one offset, by a fixed rank per kind:
    // every end kind (even, 0 and negatives) before every begin kind, end
    // kinds by descending kind, begin kinds by ascending kind. So spans close
    // before new ones open, larger kinds nest inside smaller ones, and a
    // bullet list opens before and closes after its lines at one offset.
    // The sort is stable.
    void Sort();

    // Inserts a copy of the tag, its offset raised by `shift`, after every tag
    // at the same offset. Returns its index.
    int InsertSorted(const FmtInfo& tag, int shift);
    // Inserts a copy of the tag before every tag at the same offset.
    int InsertSortedBefore(const FmtInfo& tag);

    // Walks from `start` forward to the end or backward to 0 for a tag of the
    // partner kind of `kind`. With stop_at_same a tag of `kind` ends the walk
    // without result, and so does a tag of `stop_kind` (-1: none); the stop
    // tests come first. -1 for kind 0.
    int FindPartner(int kind, int start, bool forward, bool stop_at_same, int stop_kind) const;
    // The first tag of `kind` from `start` on; -1 when a tag of `stop_kind`
    // (-1: none) comes first or none is found.
    int FindTagFrom(int kind, int start, int stop_kind) const;
    // The first tag of `kind` at exactly `offset`, walking from `start` while
    // the offsets are not greater.
    int FindTagAtOffset(int kind, int offset, int start) const;
    // The end tag that closes the begin tag at `index`: the first later tag
    // of the partner kind with the same format, unless a begin tag of the
    // same format comes first (then -1). -1 when `index` is no begin tag.
    int FindMatchingEnd(int index) const;
    // The begin tag that opens the end tag at `index`, walking backward.
    int FindMatchingBegin(int index) const;
    // FindMatchingEnd of every tag, in one pass over the list (n log n
    // instead of one walk per tag): entry i is FindMatchingEnd(i).
    std::vector<int> MatchingEnds() const;
    // Removes every tag whose entry in `drop` is set, the others keeping
    // their order, in one pass; `drop` has one entry per tag.
    void RemoveMarked(const std::vector<bool>& drop);

    // Applies the tags from `start_index` on to `state` up to the first tag at
    // (inclusive: after) `position`, and returns the index of the last tag
    // applied (start_index - 1 when none). start_index 0 resets the state
    // first; to continue a scan pass the previous result + 1 and the same state.
    int GetStateAt(int position, FmtState& state, int start_index, bool inclusive) const;

    // Whether one span of the begin kind `kind` covers [start, end]; the span's
    // font text goes to font_out when given. False for kinds that are not odd.
    bool IsRangeFormatted(int start, int end, int kind, std::string* font_out) const;
    // Bold by tags, or by a font span whose text holds "Bold".
    bool IsRangeBold(int start, int end) const;
    // Italic by tags, or by a font span whose text holds "Italic".
    bool IsRangeItalic(int start, int end) const;

    // --- Range edits -------------------------------------------------------

    // Removes `kind` (odd) from [start, end]: a span over start is closed at
    // start, a span over end reopened at end. with_font_style also removes bold
    // or italic from the font texts of the range.
    void ClearRange(int start, int end, int kind, bool with_font_style);
    // Applies `kind` to [start, end] and joins it with touching spans of the
    // same format. Colour for 7 and 15, font for 17 (null counts as empty, an
    // empty font removes the fonts of the range), value for 31 and 33; kind 0
    // removes every formatting but bullets. An empty or reversed range does
    // nothing.
    void AddFormat(int start, int end, int kind, const NoteColor& color, const char* font,
                   int value);
    // Adds or removes the style word of kind 1 ("Bold") or 3 ("Italic") in the
    // font spans that meet [start, end], splitting them at the range ends.
    void ApplyFontStyle(int start, int end, int kind, bool add);
    // Splits parameter spans (colour, background, font, line spacing) so that
    // none holds a begin or end of another one strictly inside it.
    void SplitParamSpans();
    // Sorts, then drops begins of open spans, ends of closed ones, black text
    // colours, white backgrounds and repeated fonts.
    void Normalize();
    // Writes the formatting of [start, start + count] into `target` (emptied
    // first), offsets counted from start: the state at start as begin tags at
    // 0, the tags of the range, and ends at `count` for what is still open.
    // Returns the number of state tags written at the front.
    int CopyRange(FmtInfoList& target, int start, int count) const;
    bool RangeHasTag(int kind, int start, int count) const;
    // Makes room for `length` positions at `position` and applies the spans
    // of `other` there (offsets of `other` count from position).
    void InsertList(const FmtInfoList& other, int position, int length);

    // --- Keeping step with text edits --------------------------------------

    // Tags after `position` move by `length`; tags at it too, except list and
    // line ends when keep_list_ends is set. `text` is not used.
    void OnTextInserted(int position, int length, const char* text, bool keep_list_ends);
    // Removes the positions [position, position + length): spans inside go,
    // spans cut by the range shrink, and bulleted lists are repaired when a
    // line loses its bullet.
    void OnTextDeleted(int position, int length);
    // [start, end) was replaced by new_text.
    void OnTextReplaced(int start, int end, const char* new_text);

    void Dump() const {}

  private:
    // Tag index of the first tag whose offset is > offset (>= when `before`).
    int UpperIndex(int offset, bool before) const;
    void InsertPair(int start, int end, int kind, const NoteColor& color, const std::string& font,
                    int value);
    void MergeTouching(int start, int end, int kind, const NoteColor& color,
                       const std::string& font, int value);
    // AddFormat for kind 17: replaces the fonts of [start, end] by `font`
    // (empty: none), keeping bold and italic that the old fonts' style words
    // carried.
    void AddFont(int start, int end, const std::string& font);

    std::vector<FmtInfo> tags_;
};
