/*
 * Edits a note held as UTF-8 text plus four lists (formatting, pictures, links, anchors) whose
 * offsets are positions in the note. A picture takes one position but no character, so the
 * character at position p has index p minus the pictures before p. Insert, DeleteRange and
 * ReplaceMatches apply one change to the text and to all four lists, whereas SetText, AppendText
 * and the methods that insert or erase raw text change the text alone. length_ caches the
 * character count, and -1 means it must be counted again.
 */
#include "document/rich_text.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <utility>

#include "document/position_math.h"
#include "document/string_parts.h"
#include "document/utf8_offsets.h"
#include "foundation/debug_log.h"
#include "foundation/text_helpers.h"

namespace {

// The part of a link that meets [start, end], its offset counted from start;
// count is end - start.
LinkInfo link_part(const LinkInfo& link, int start, int end, int count) {
    const int64_t o = link.offset;
    const int64_t e = o + link.length;
    LinkInfo copy = link;
    if (o == start && link.length == count) {
        copy.offset = 0;
        return copy;
    }
    // Characters to drop in front, then characters to keep. A link at 5 of length 10 against the
    // range 8 to 12 gives cut = 3, keep = 12 - 5 - 3 = 4 and offset 0; a link that starts at end
    // keeps 0.
    const int64_t cut = std::max<int64_t>(0, start - o);
    const int64_t keep = std::min<int64_t>(e, end) - o - cut;
    copy.text =
        utf8_substr(copy.text, static_cast<int>(cut), static_cast<int>(std::max<int64_t>(keep, 0)));
    copy.UpdateLength(true);
    copy.offset = o < start ? 0 : static_cast<int>(o - start);
    return copy;
}

}  // namespace

void RichText::Clear() {
    formatting.Clear();
    pictures.Clear();
    links.Clear();
    anchors.Clear();
    text_.clear();
    length_ = 0;
}

// The offsets in the lists stay as they are, so the caller has to make them fit the new text.
void RichText::SetText(std::string text) {
    text_ = std::move(text);
    length_ = -1;
}

void RichText::CopyInParts(const RichText& other) {
    if (this == &other) {
        return;
    }
    std::string text;
    append_in_parts(text, other.text_);
    text_.swap(text);
    length_ = other.length_;
    formatting.CopyInParts(other.formatting);
    // This assignment counts each shared pixbuf once more; the pixels are not copied.
    pictures = other.pictures;
    links = other.links;
    anchors = other.anchors;
}

void RichText::AppendText(const char* text, int length) {
    if (!text || !*text) {
        return;
    }
    // In parts: a note read from a file or a client grows to its size here.
    append_in_parts(text_, text);
    // A known count grows by the caller's character count, which is not checked against the text.
    // A negative length drops the cache, and the next GetTextLength counts afresh.
    if (length_ >= 0) {
        length_ = length >= 0 ? sat_add(length_, length) : -1;
    }
}

int RichText::GetTextLength() const {
    if (length_ < 0) {
        length_ = utf8_length(text_);
    }
    return length_;
}

// Each picture at or before the running position pushes the character one place on. With pictures
// at 1 and 3, character 2 moves to 3 and then to 4. The pictures must be sorted, as the walk stops
// at the first one beyond.
int RichText::PositionOfChar(int char_index) const {
    int position = char_index;
    for (const PixInfo& pic : pictures) {
        if (pic.offset > position) {
            break;
        }
        position = sat_add(position, 1);
    }
    return position;
}

std::string RichText::GetTextRange(int start, int count) const {
    if (count <= 0 || start < 0) {
        return std::string();
    }
    const int end = sat_add(start, count);
    // With a picture at 1, the range 1 to 3 gives first = 1 - 0 and last = 3 - 1, so one
    // character. A range that holds only pictures comes out empty.
    const int first = start - pictures.LowerBound(start);
    const int last = end - pictures.LowerBound(end);
    if (last <= first) {
        return std::string();
    }
    return utf8_substr(text_, first, last - first);
}

bool RichText::GetLineRange(int position, int& line_start, int& line_end) const {
    if (position < 0 || position > GetLength()) {
        line_start = -1;
        line_end = -1;
        return false;
    }
    const size_t b = utf8_byte_offset(text_, position - pictures.LowerBound(position));
    size_t search_from = 1;
    line_start = 0;
    if (!text_.empty()) {
        // Counts down to index 0 without an unsigned wrap. A byte scan is enough because no
        // multi-byte UTF-8 character contains '\n'. In "ab\ncd\ne" without pictures, position 4
        // finds the feed at byte 2, so the line runs from 3 to 5.
        for (size_t i = std::min(text_.size() - 1, b) + 1; i-- > 0;) {
            if (text_[i] == '\n') {
                line_start = PositionOfChar(utf8_char_index(text_, i)) + 1;
                search_from = i + 1;
                break;
            }
        }
    }
    line_end = GetLength();
    // If the scan found no feed, byte 0 is known not to be one, so starting at 1 misses nothing.
    size_t next = search_from < text_.size() ? text_.find('\n', search_from) : std::string::npos;
    if (next != std::string::npos) {
        line_end = PositionOfChar(utf8_char_index(text_, next));
    }
    return true;
}

// One step of a walk over the note: position moves to where the next run begins, or to -1 after
// the last text run. A picture is a step of its own and leaves state and line_break aside from the
// reset above the loop.
bool RichText::GetFormattingAt(int& position, std::string& text, GdkPixbuf*& picture,
                               FmtState& state, bool& line_break, bool split_at_line_break) const {
    if (position < 0 || position > GetLength()) {
        return false;
    }
    line_break = false;
    int next_pic = -1;
    int before = 0;
    for (const PixInfo& pic : pictures) {
        if (pic.offset == position) {
            picture = pic.pixbuf;
            text.clear();
            position = sat_add(position, 1);
            return true;
        }
        if (pic.offset > position) {
            next_pic = pic.offset;
            break;
        }
        ++before;
    }
    picture = nullptr;
    formatting.GetStateAt(position, state, 0, true);
    const size_t from = utf8_byte_offset(text_, position - before);
    text = text_.substr(from);

    bool has_end = false;
    int end = 0;
    for (const FmtInfo& tag : formatting) {
        if (tag.offset > position) {
            end = tag.offset;
            has_end = true;
            break;
        }
    }
    if (split_at_line_break) {
        size_t feed = text.find('\n');
        if (feed != std::string::npos) {
            int k = utf8_char_index(text, feed);
            int at = sat_add(position, k);
            // k counts characters only, yet a picture ahead of the feed does no harm: next_pic is
            // then at or below this value, and the check further down ends the run there.
            if (has_end ? at < end : true) {
                line_break = true;
                end = sat_add(at, 1);
                has_end = true;
            }
        }
    }
    // A picture that comes first ends the run before the feed, so no line break has been consumed.
    if (next_pic >= 0 && (!has_end || end > next_pic)) {
        line_break = false;
        end = next_pic;
        has_end = true;
    }
    if (!has_end) {
        position = -1;
        return true;
    }
    // The feed is consumed but not returned: "ab\ncd" read from 0 gives end = 3 and chars = 2, so
    // the text is "ab" and the next position is 3.
    int chars = end - position - (line_break ? 1 : 0);
    text = utf8_substr(text, 0, std::max(chars, 0));
    position = end;
    return true;
}

void RichText::CopyRange(RichText& target, int start, int count) const {
    // target must be another object, as it is emptied before this one is read. It stays empty when
    // the range is negative or runs past the end.
    target.Clear();
    if (count < 0 || start < 0) {
        return;
    }
    const int end = sat_add(start, count);
    const int length = GetLength();
    if (length < end) {
        debug_log(4, "Trying to copy from %d to %d in the text with %d characters.\n", start, end,
                  length);
        return;
    }

    // Text.
    const int pics_before = pictures.LowerBound(start);
    // For "abcd" with a picture at 2, start 1 and count 3 give pics_before = 0, pics_inside = 1
    // and chars = 2, which is "bc".
    const int pics_inside = pictures.LowerBound(end) - pics_before;
    const int chars = count - pics_inside;
    if (chars > 0) {
        target.SetText(utf8_substr(text_, start - pics_before, chars));
    }

    // Pictures.
    for (const PixInfo& pic : pictures) {
        if (pic.offset >= start && pic.offset < end) {
            PixInfo copy = pic;
            copy.offset = pic.offset - start;
            target.pictures.Push(copy);
        }
    }

    // Links: the part of each link inside the range; one that begins at the
    // range's end comes along with length 0.
    for (const LinkInfo& link : links) {
        const int64_t o = link.offset;
        const int64_t e = o + link.length;
        if ((o < start && start < e) || (o >= start && o <= end)) {
            target.links.Add(link_part(link, start, end, count), 0);
        }
    }

    // Anchors, the range's end included.
    for (const AnchorInfo& anchor : anchors) {
        if (anchor.offset >= start && anchor.offset <= end) {
            target.anchors.Add(anchor, -start);
        }
    }

    // Formatting, with the state at start written at the front. A copy that
    // begins inside a bulleted line gets that line's bullet, and everything
    // after the state tags moves behind it.
    const int state_tags = formatting.CopyRange(target.formatting, start, count);
    int bullets = 0;
    for (int i = 0; i < state_tags; ++i) {
        if (target.formatting[i].kind == kFmtLineBegin) {
            ++bullets;
        }
    }
    if (bullets > 0) {
        std::string prefix;
        for (int i = 0; i < bullets; ++i) {
            prefix += kBulletChar;
        }
        target.SetText(prefix + target.text_);
        for (int i = state_tags; i < target.formatting.GetCount(); ++i) {
            target.formatting[i].offset = sat_add(target.formatting[i].offset, bullets);
        }
        int ignored;
        target.pictures.OnTextInserted(0, bullets, ignored);
        target.links.OnTextInserted(0, bullets, prefix.c_str());
        target.anchors.OnTextInserted(0, bullets);
    }
}

void RichText::Insert(const RichText& other, int position) {
    const int length = GetLength();
    if (position > length) {
        debug_log(4, "ERROR: trying to insert data at offset %d in text having len %d\n", position,
                  length);
        position = length;
    }
    if (position < 0) {
        position = 0;
    }

    // Bulleted content inserted inside a list starts on a line of its own.
    const RichText* source = &other;
    RichText with_feed;
    if (!other.formatting.IsEmpty() &&
        (other.formatting[0].kind == kFmtListBegin || other.formatting[0].kind == kFmtLineBegin) &&
        formatting.IsRangeFormatted(position - 1, position, kFmtListBegin, nullptr)) {
        with_feed = other;
        RichText feed;
        feed.SetText("\n");
        // This inner call cannot nest again, because feed has no formatting and the condition
        // above needs some.
        with_feed.Insert(feed, 0);
        source = &with_feed;
    }
    InsertContent(*source, position);
}

void RichText::InsertContent(const RichText& other, int position) {
    const int n = other.GetLength();
    int before = 0;
    // Existing pictures move first: this yields before, needed to find the place in text_, and
    // spares the pictures added below from the shift. other must be a different object, because
    // its lists are walked while these grow.
    pictures.OnTextInserted(position, n, before);
    if (!other.pictures.IsEmpty()) {
        for (const PixInfo& pic : other.pictures) {
            pictures.Add(pic, position);
        }
        pictures.Sort();
    }
    if (!other.text_.empty()) {
        text_.insert(utf8_byte_offset(text_, position - before), other.text_);
        length_ = -1;
    }
    links.OnTextInserted(position, n, other.text_.c_str());
    if (other.links.GetCount() > 0) {
        for (const LinkInfo& link : other.links) {
            links.Add(link, position);
        }
        links.Sort();
    }
    anchors.OnTextInserted(position, n);
    if (other.anchors.GetCount() > 0) {
        for (const AnchorInfo& anchor : other.anchors) {
            anchors.Add(anchor, position);
        }
        anchors.Sort();
    }
    formatting.InsertList(other.formatting, position, n);
}

// The picture lands at position plus its own offset, so an offset of 0 puts it at position itself.
// holder counts the pixbuf only until it is destroyed; this note's list keeps its own count.
void RichText::InsertPicture(int position, const PixInfo& picture) {
    RichText holder;
    holder.pictures.Push(picture);
    Insert(holder, position);
}

void RichText::DeleteRange(int start, int count, int byte_hint) {
    const int length = GetLength();
    start = clamp_pos(start, length);
    count = std::min(count, length - start);
    if (count <= 0) {
        return;
    }

    int first = 0;
    int removed = 0;
    // Pictures go first because the text needs both results: removed tells how much of count was
    // not characters, and first turns start into a character index. In "abc" with a picture at 1,
    // deleting 2 from 1 takes the picture and "b".
    pictures.OnTextDeleted(start, count, first, removed);
    const int chars = count - removed;
    if (chars > 0) {
        size_t from;
        // The hint saves a walk from the start of the text. Only its range is checked, so it must
        // be the byte where the first character at or after start begins.
        if (byte_hint >= 0 && static_cast<size_t>(byte_hint) <= text_.size()) {
            from = static_cast<size_t>(byte_hint);
        } else {
            from = utf8_byte_offset(text_, start - first);
        }
        size_t to = from + utf8_byte_offset(std::string_view(text_).substr(from), chars);
        text_.erase(from, to - from);
        if (length_ >= 0) {
            length_ -= chars;
        }
    }
    formatting.OnTextDeleted(start, count);
    links.OnTextDeleted(start, count);
    anchors.OnTextDeleted(start, count);
}

void RichText::ReplaceMatches(std::vector<TextMatch>& matches, const RichText& replacement,
                              std::vector<std::string>* removed_out) {
    const bool plain = replacement.IsPlainText();
    const int repl_len = replacement.GetLength();
    const std::string& repl_text = replacement.text_;
    const int repl_chars = replacement.GetTextLength();

    std::stable_sort(matches.begin(), matches.end(), [](const TextMatch& a, const TextMatch& b) {
        return a.byte_offset < b.byte_offset;
    });
    // Only matches inside the text that do not overlap the one before are
    // replaced; their character places are taken from their bytes.
    size_t prev_end = 0;
    // Matches over bytes 0 to 4, 2 to 5 and 4 to 6 keep the first and the third: touching is
    // allowed, and a dropped match does not move prev_end.
    std::erase_if(matches, [&](TextMatch& m) {
        if (m.byte_offset < 0 || m.byte_length < 0 ||
            static_cast<size_t>(m.byte_offset) < prev_end ||
            static_cast<size_t>(m.byte_offset) + static_cast<size_t>(m.byte_length) >
                text_.size()) {
            return true;
        }
        prev_end = static_cast<size_t>(m.byte_offset) + m.byte_length;
        return false;
    });
    // Both values are counted in the old text, so this must come before text_ is replaced.
    for (TextMatch& m : matches) {
        m.char_index = utf8_char_index(text_, m.byte_offset);
        m.char_length = utf8_length(std::string_view(text_).substr(m.byte_offset, m.byte_length));
    }

    std::string rebuilt;
    rebuilt.reserve(text_.size());
    size_t copied = 0;
    for (const TextMatch& m : matches) {
        if (removed_out) {
            removed_out->push_back(text_.substr(m.byte_offset, m.byte_length));
        }
        rebuilt.append(text_, copied, m.byte_offset - copied);
        rebuilt += repl_text;
        copied = static_cast<size_t>(m.byte_offset) + m.byte_length;
        if (length_ >= 0) {
            length_ += repl_chars - m.char_length;
        }
    }
    rebuilt.append(text_, copied, std::string::npos);
    text_ = std::move(rebuilt);

    // From the last match to the first, so the positions of the matches not
    // yet handled stay valid. Every list moves by the replacement's length
    // in positions (its characters and pictures).
    for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
        const int p = PositionOfChar(it->char_index);
        // The caller gets this back: char_index now holds the match's position in the note before
        // any replacement, with pictures counted.
        it->char_index = p;
        const int old_end = sat_add(p, it->char_length);
        int ignored;
        // Both results may share one variable, as OnTextDeleted copies first into its loop index
        // before it counts removed.
        pictures.OnTextDeleted(p, it->char_length, ignored, ignored);
        pictures.OnTextInserted(p, repl_len, ignored);
        // Formatting changes only by the difference in length. At p = 10, replacing 5 characters
        // with 3 deletes 2 positions at 13, and replacing 3 with 5 inserts 2 at 13.
        const int delta = repl_len - it->char_length;
        if (delta < 0) {
            formatting.OnTextDeleted(sat_add(p, repl_len), -delta);
        } else if (delta > 0) {
            formatting.OnTextInserted(old_end, delta, nullptr, false);
        }
        links.OnTextReplaced(p, old_end, repl_text.c_str(), repl_len);
        anchors.OnTextDeleted(p, it->char_length);
        anchors.OnTextInserted(p, repl_len);
        if (!plain) {
            // Added after this match's own moves, so these pictures shift only with the matches
            // before it.
            for (const PixInfo& pic : replacement.pictures) {
                pictures.Add(pic, p);
            }
            for (const LinkInfo& link : replacement.links) {
                links.Add(link, p);
            }
            for (const FmtInfo& tag : replacement.formatting) {
                formatting.InsertSorted(tag, p);
            }
        }
    }
    if (!plain) {
        pictures.Sort();
        links.Sort();
        formatting.Normalize();
    }
}

void RichText::InsertTextAt(const char* text, int char_index) {
    if (!text || char_index < 0) {
        return;
    }
    if (char_index >= GetTextLength()) {
        AppendText(text, -1);
        return;
    }
    text_.insert(utf8_byte_offset(text_, char_index), text);
    length_ = -1;
}

void RichText::InsertTextAtByte(const char* text, int byte_offset) {
    if (!text) {
        return;
    }
    // The offset is clamped to the text but not moved to a character boundary; the caller must
    // pass one to keep the UTF-8 valid.
    size_t at = static_cast<size_t>(std::clamp<int64_t>(byte_offset, 0, text_.size()));
    text_.insert(at, text);
    length_ = -1;
}

void RichText::EraseTextBytes(int byte_offset, int count) {
    size_t at = static_cast<size_t>(std::clamp<int64_t>(byte_offset, 0, text_.size()));
    // A count of 0 or less drops everything from byte_offset on; a larger one is cut off at the
    // end of the text by erase.
    if (count <= 0) {
        text_.resize(at);
    } else {
        text_.erase(at, static_cast<size_t>(count));
    }
    length_ = -1;
}

void RichText::ReplaceAllText(const char* from, const char* to) {
    replace_all(text_, from, to);
    // The two strings may differ in length, so the cached count no longer holds.
    length_ = -1;
}
