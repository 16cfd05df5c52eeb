#pragma once

// The piece list a note's text is turned into on its way to HTML.
//
// A note's content is a UTF-8 text plus formatting tags, pictures, links and
// anchors standing at positions (characters of the text plus one per
// picture). The writer starts from one text piece holding the whole text and
// lets each pass insert markup pieces at the positions of its items; the last
// step escapes the text pieces and joins everything.
//
// Width of a piece: a text piece stands for its characters, a markup piece
// that begins with "<IMG" (any case) for one position (a picture), any other
// markup for none. A piece of width above 0 is "counted". The "containing
// piece" of a position p is the first counted piece whose start plus width is
// greater than p.
//
// The list is a linked list so that inserting costs nothing, and
// SegmentWalker resumes its searches where the previous one ended: the
// passes place their items in ascending position order, so converting a note
// stays linear in its size however many items it holds (a document from an
// upload may hold a note with very many tags). Items out of order only make
// a search start again from the first piece.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <list>
#include <string>
#include <string_view>

struct HtmlSegment {
    // UTF-8 note text still to be escaped, or markup copied unchanged. A text
    // piece is the bytes of `text` from `begin` on: splitting a long piece
    // then moves `begin` instead of copying what follows the split.
    std::string text;
    size_t begin = 0;
    bool is_text = false;
    int width = 0;  // positions the piece stands for

    std::string_view View() const { return std::string_view(text).substr(begin); }
    bool IsCounted() const { return width > 0; }
    // A markup piece that stands for a picture.
    bool IsPicture() const { return !is_text && width > 0; }
};

using HtmlSegmentList = std::list<HtmlSegment>;

HtmlSegment make_text_segment(std::string text);
HtmlSegment make_markup_segment(std::string markup);

class SegmentWalker {
  public:
    using It = HtmlSegmentList::iterator;
    // A piece and its start position; it == end() means "none".
    struct Place {
        It it;
        int64_t start = -1;
    };

    explicit SegmentWalker(HtmlSegmentList& list);

    HtmlSegmentList& List() { return list_; }
    bool IsEnd(It it) const { return it == list_.end(); }
    // The sum of all widths.
    int64_t Total() const { return total_; }

    // The containing piece of `position`; none at or beyond the total.
    Place Containing(int64_t position);
    // The first counted piece whose start plus width is at least `end`.
    Place EndingAtOrAfter(int64_t end);
    // The piece after the last counted piece: the first piece when no piece
    // is counted, end() when the last counted piece is the last piece.
    It AfterLastCounted();

    // --- Edits. Each keeps the total, the search hint and the last counted
    // piece up to date. ---

    // Appends a piece at the end of the list.
    It Append(HtmlSegment segment);
    // Inserts a piece directly after `at` (a located piece).
    It InsertAfter(const Place& at, HtmlSegment segment);
    // Inserts pieces directly before the located piece `at`.
    void InsertBefore(const Place& at, std::initializer_list<HtmlSegment> segments);
    // Inserts a piece of width 0 before `pos` (any piece, or end()).
    void InsertMarkupBefore(It pos, HtmlSegment markup);
    // Splits the text piece `at` at byte offset `byte_offset` (0 or inside
    // the piece) around `segments`: its bytes before the offset (left out
    // when empty), the segments, then its bytes from the offset on less their
    // first `skip_bytes` bytes (left out when empty). Returns the piece after
    // the inserted segments (end() when none follows).
    It SplitAtByte(const Place& at, size_t byte_offset, std::initializer_list<HtmlSegment> segments,
                   size_t skip_bytes = 0);
    // The same at character offset `char_offset` of the piece.
    It SplitAtChar(const Place& at, int char_offset, std::initializer_list<HtmlSegment> segments,
                   size_t skip_bytes = 0);

  private:
    // Scans from the hint (or the first piece when the hint lies beyond what
    // is searched) for the first counted piece whose start plus width exceeds
    // `limit` (or reaches it, with or_equal).
    Place Scan(int64_t limit, bool or_equal);
    void FindLastCounted();

    HtmlSegmentList& list_;
    int64_t total_ = 0;
    // Invariant: hint_start_ is the start of hint_ (the sum of the widths of
    // the pieces before it).
    It hint_;
    int64_t hint_start_ = 0;
    It last_counted_;  // end() when no piece is counted
};
