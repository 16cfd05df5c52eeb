/*
 * Turns a byte stream into tag, comment and text events with a state machine whose position
 * survives from one chunk to the next. Parse finds the delimiters and gathers the bytes between
 * them in pending_. A "<" hands that buffer to RaisePendingText and a ">" outside quotes hands it
 * to EndTag, which sorts it into CDATA, comment, end tag or start tag. Both ask MayRaisePending
 * first, and once stopped_ is set input is ignored until Reset. Flush must follow the last chunk,
 * or trailing text is never raised.
 */
#include "document/html/html_parser.h"

#include <glib.h>
#include <strings.h>

#include <cstring>

namespace {

constexpr char kCdataOpen[] = "![CDATA[";  // 8 bytes
constexpr size_t kCdataOpenLength = 8;

// The size test comes first because the subtraction is unsigned and would wrap for a shorter text.
// `length` must equal the suffix's own length, since compare reads `suffix` up to its terminator.
bool ends_with(const std::string& text, const char* suffix, size_t length) {
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

bool is_pre(const std::string& name) {
    // strncasecmp looks at three characters only, so without the size test "prefix" would match
    // too.
    return name.size() == 3 && strncasecmp(name.c_str(), "pre", 3) == 0;
}

}  // namespace

void HTMLParser::ConvertToUtf8(std::string& text) const {
    if (charset_.empty() || charset_ == "UTF-8" || text.empty()) {
        return;
    }
    gsize written = 0;
    // Callers pass a whole run, so a multi-byte character split between two chunks is complete
    // again here. No GError is requested: a failed conversion gives null and the text silently
    // keeps its original bytes.
    gchar* converted = g_convert(text.data(), static_cast<gssize>(text.size()), "UTF-8",
                                 charset_.c_str(), nullptr, &written, nullptr);
    if (converted) {
        text.assign(converted, written);
        g_free(converted);
    }
}

bool HTMLParser::MayRaisePending() {
    // The size is counted before charset conversion: 65535 bytes pass unasked, 65536 ask. One
    // CDATA section can ask repeatedly, once for each ">" it meets after reaching that size.
    if (static_cast<int64_t>(pending_.size()) >= kLargeEvent &&
        !MayRaise(static_cast<int64_t>(pending_.size()))) {
        stopped_ = true;
    }
    return !stopped_;
}

void HTMLParser::RaisePendingText() {
    if (pending_.empty() || !MayRaisePending()) {
        return;
    }
    std::string text;
    // The swap empties pending_ before the handler runs, so PendingSize is already 0 inside
    // OnText.
    text.swap(pending_);
    ConvertToUtf8(text);
    OnText(text);
}

int HTMLParser::Parse(const char* data, int length) {
    if (!data || length <= 0) {
        return 0;
    }
    if (stopped_) {
        // The chunk is reported as consumed although it is ignored and not added to base_offset_;
        // callers learn of a stop from IsStopped.
        return length;
    }
    const int64_t size = length;
    int64_t run_start = 0;  // the first byte not yet appended to pending_
    chunk_pos_ = 0;
    while (chunk_pos_ < size) {
        if (!in_tag_) {
            const void* lt =
                std::memchr(data + chunk_pos_, '<', static_cast<size_t>(size - chunk_pos_));
            if (!lt) {
                chunk_pos_ = size;
                break;
            }
            chunk_pos_ = static_cast<const char*>(lt) - data;
            pending_.append(data + run_start, static_cast<size_t>(chunk_pos_ - run_start));
            RaisePendingText();
            if (stopped_) {
                break;
            }
            in_tag_ = true;
            // Stepping past the "<" waits until the event is raised, because GetOffset must still
            // point at it inside the handler.
            run_start = ++chunk_pos_;
            continue;
        }
        if (in_quote_) {
            const void* q =
                std::memchr(data + chunk_pos_, quote_char_, static_cast<size_t>(size - chunk_pos_));
            if (!q) {
                chunk_pos_ = size;
                break;
            }
            // The closing quote stays part of the tag text.
            chunk_pos_ = static_cast<const char*>(q) - data + 1;
            // run_start stays where it was, so the quoted bytes are appended later with the rest
            // of the tag text.
            in_quote_ = false;
            continue;
        }
        // Tag state outside a quoted stretch. Quotes count unless in CDATA or
        // inside a comment (tag text longer than three bytes opening with
        // "!--"); the text gathered so far is pending_ followed by the run.
        auto gathered_at = [&](size_t k) -> char {
            // Lets the "!--" test work across chunks without copying: with "!-" in pending_ and "-
            // x" in the run, index 2 reads the run's first byte.
            return k < pending_.size()
                       ? pending_[k]
                       : data[run_start + static_cast<int64_t>(k - pending_.size())];
        };
        bool ended = false;
        for (; chunk_pos_ < size; ++chunk_pos_) {
            char c = data[chunk_pos_];
            if (c == '>') {
                pending_.append(data + run_start, static_cast<size_t>(chunk_pos_ - run_start));
                EndTag();
                run_start = ++chunk_pos_;
                // After a stop this stays false, which leaves the outer loop as well.
                ended = !stopped_;
                break;
            }
            if ((c == '"' || c == '\'') && !in_cdata_) {
                size_t gathered = pending_.size() + static_cast<size_t>(chunk_pos_ - run_start);
                bool in_comment = gathered > 3 && gathered_at(0) == '!' && gathered_at(1) == '-' &&
                                  gathered_at(2) == '-';
                if (!in_comment) {
                    in_quote_ = true;
                    quote_char_ = c;
                    ++chunk_pos_;
                    ended = true;
                    break;
                }
            }
        }
        if (!ended) {
            break;
        }
    }
    if (stopped_) {
        std::string().swap(pending_);
    } else if (run_start < size) {
        // Keeps the unfinished tail, since the caller's buffer is not referred to after the
        // return.
        pending_.append(data + run_start, static_cast<size_t>(size - run_start));
    }
    base_offset_ += size;
    chunk_pos_ = 0;
    return length;
}

void HTMLParser::EndTag() {
    if (!MayRaisePending()) {
        return;
    }
    std::string& tag = pending_;
    if (!in_cdata_ && tag.size() > kCdataOpenLength &&
        tag.compare(0, kCdataOpenLength, kCdataOpen) == 0) {
        in_cdata_ = true;
    }
    if (in_cdata_) {
        // The opening "![CDATA[" and a closing "]]" cannot overlap: a text
        // that ends with "]]" here has at least 10 bytes.
        if (ends_with(tag, "]]", 2) && tag.size() >= kCdataOpenLength + 2) {
            // For "<![CDATA[a>b]]>" the first ">" finds "![CDATA[a" and only sets the flag; the
            // second finds 13 bytes, and 13 - 8 - 2 leaves the three bytes "a>b".
            std::string content = tag.substr(kCdataOpenLength, tag.size() - kCdataOpenLength - 2);
            tag.clear();
            in_tag_ = false;
            in_cdata_ = false;
            if (!content.empty()) {
                ConvertToUtf8(content);
                OnText(content);
            }
        } else {
            tag.push_back('>');  // the section goes on
        }
        return;
    }
    in_tag_ = false;
    if (tag.size() > 3 && tag.compare(0, 3, "!--") == 0 && ends_with(tag, "--", 2)) {
        // "<!--->" gives the four bytes "!---", where the opening and closing dashes overlap;
        // size() - 5 would wrap, so the comment is taken as empty.
        std::string text = tag.size() >= 5 ? tag.substr(3, tag.size() - 5) : std::string();
        tag.clear();
        ConvertToUtf8(text);
        OnComment(text);
        return;
    }
    if (tag.empty()) {
        return;
    }
    std::string raw;
    raw.swap(tag);
    std::string name;
    bool end_tag = raw[0] == '/';
    bool self_closing = false;
    size_t body = raw.size();                  // the tag text without a final "/"
    size_t attributes_at = std::string::npos;  // where the attributes begin
    if (end_tag) {
        name = raw.substr(1);
    } else {
        self_closing = raw.back() == '/';
        body -= self_closing ? 1 : 0;
        size_t split = raw.find_first_of(" \n\r");
        if (split == std::string::npos || split >= body) {
            name = raw.substr(0, body);
        } else {
            name = raw.substr(0, split);
            attributes_at = split + 1;
        }
    }
    if (name.empty()) {
        return;
    }
    bool pre = is_pre(name);
    // Needs `raw` still whole to rebuild the tag as text, so the cutting for attributes happens
    // only further down.
    if (raw_pre_mode_ && inside_pre_ && !pre) {
        std::string text = "<" + raw + ">";
        ConvertToUtf8(text);
        OnText(text);
        return;
    }
    if (pre) {
        // Set before the event, so OnTagBegin for PRE sees IsInsidePre true and OnTagEnd sees it
        // false. It is a flag, not a depth: the first PRE end tag clears it even after two start
        // tags.
        inside_pre_ = !end_tag;
    }
    if (end_tag) {
        OnTagEnd(name);
        return;
    }
    // The attributes are the tag text's own bytes, moved to its front: a
    // long tag (a picture's or an attachment's data) is not copied.
    std::string attributes;
    if (attributes_at != std::string::npos) {
        // Cut the tail first, as `body` counts from the original front. For `img src="a"/` of 12
        // bytes, body is 11 and attributes_at is 4, leaving `src="a"`.
        raw.resize(body);
        raw.erase(0, attributes_at);
        attributes = std::move(raw);
    }
    OnTagBegin(name, attributes, self_closing);
}

void HTMLParser::Flush() {
    // Text inside an open tag is not raised. The tag state itself is left as it is, so Reset has
    // to come before another document.
    if (!in_tag_ && !stopped_) {
        RaisePendingText();
    }
    // Its memory too: the longest tag read (an attachment's or a picture's
    // data) would stay with the parser.
    std::string().swap(pending_);
}

void HTMLParser::Reset() {
    // quote_char_ needs no reset: it is read only while in_quote_ is set, and is assigned together
    // with it.
    in_tag_ = false;
    in_quote_ = false;
    in_cdata_ = false;
    stopped_ = false;
    std::string().swap(pending_);
}
