#pragma once

// HTMLParser: the incremental tokenizer under every reader of the HTML-based
// document formats, and the static escaping helpers their readers and
// writers share.
//
// The parser is fed a document's bytes in chunks of any size, in order, and
// raises four events: a start tag, an end tag, a comment and a run of text.
// It keeps no tree and knows no tag but PRE. A chunk may end anywhere (inside
// a tag, a quoted attribute value, a comment or a multi-byte character): the
// events are the same whatever the chunking, and an event is raised only when
// its closing byte arrives. What it holds between calls is the text or tag
// text gathered since the last event, never more than the input gave it.
//
// Tokenizing, in short (the derived class sees only the events):
//  - Text state: "<" ends a text run (raised as OnText when not empty) and
//    starts a tag; the "<" itself is not kept.
//  - Tag state: a double quote or an apostrophe opens a quoted stretch that
//    only the same character closes (a ">" inside does not end the tag), except
//    after a tag text longer than three bytes that begins with "!--". A ">"
//    outside a quoted stretch ends the tag text, which is then:
//      "![CDATA[" ... "]]"   CDATA: the content is raised as OnText (until the
//                            text ends with "]]", a ">" belongs to it);
//      "!--" ... "--"        a comment (OnComment with the text between);
//      "/" name              an end tag, the name unsplit ("</b >" is "b ");
//      name [attributes]     a start tag: the name runs to the first blank, LF or
//                            CR (a tab does not split); a final "/" makes it
//                            self-closing and is removed.
//    An empty tag text or an empty name is dropped ("<>", "< a>", "</>").
//  - Raw PRE mode (off by default): inside a PRE element every tag other than
//    PRE is raised as text "<" tag-text ">".
// Text and comments are converted from the charset to UTF-8 when one other
// than "UTF-8" is set; entities are not decoded (handlers call UnescapeText).
//
// Before raising an event of kLargeEvent bytes or more, the parser asks the
// derived class (MayRaise), which can refuse: a reader whose memory is
// bounded counts the copies handling it will make. A refusal stops the
// parser: the event is dropped, and Parse and Flush do nothing more until
// Reset. A handler that cannot have what the event needs stops the parser
// the same way (Stop).
//
// A parser object belongs to one thread. The entity tables are process-wide,
// built once on first use (thread-safe) and only read afterwards, so the
// static operations are safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/hex.h"  // hex_digit_value

class HTMLParser {
  public:
    HTMLParser() = default;
    virtual ~HTMLParser() = default;
    HTMLParser(const HTMLParser&) = delete;
    HTMLParser& operator=(const HTMLParser&) = delete;

    // ---- Events, given by the derived class --------------------------------

    // A start tag. The name keeps its case; `attributes` is the tag text after
    // the first blank, LF or CR, without a final "/"; empty when there is none.
    virtual void OnTagBegin(const std::string& name, const std::string& attributes,
                            bool self_closing) = 0;
    // An end tag; the name is everything after the "/".
    virtual void OnTagEnd(const std::string& name) = 0;
    // The text between "<!--" and "-->", in UTF-8. The handler may change or
    // move from `text`; the parser does not use it afterwards.
    virtual void OnComment(std::string& text) = 0;
    // A run of text between tags, or a CDATA section's content, in UTF-8 and
    // with its entities undecoded. The handler may change or move from `text`.
    virtual void OnText(std::string& text) = 0;

    // An event gathered from this many bytes or more is large (MayRaise).
    static constexpr int64_t kLargeEvent = 64 * 1024;

    // Before an event gathered from |bytes| bytes (at least kLargeEvent):
    // false stops the parser. Every event may be raised by default.
    virtual bool MayRaise(int64_t /*bytes*/) { return true; }

    // ---- Parsing --------------------------------------------------------------

    // Parses one chunk, raising the events it completes; answers `length`.
    // A length of 0 or less does nothing, and so does a stopped parser.
    int Parse(const char* data, int length);
    // End of input: text pending outside a tag is raised as OnText; the pending
    // text is emptied in any case (an unfinished tag or comment is dropped).
    void Flush();
    // Before a new document: leaves the tag state (with its quoted stretch and
    // CDATA section), empties the pending text (giving its memory back) and
    // ends a stop. The charset,
    // the PRE flags and the offsets stay.
    void Reset();
    // MayRaise refused an event.
    bool IsStopped() const { return stopped_; }
    // The text gathered since the last event: its bytes, and the heap it
    // holds.
    int64_t PendingSize() const { return static_cast<int64_t>(pending_.size()); }
    int64_t PendingCapacity() const { return static_cast<int64_t>(pending_.capacity()); }
    // Inside an event raised by Parse: the byte offset, in the whole input, of
    // the "<" that ended a text run or of the ">" that ended a tag, comment or
    // CDATA section. Between calls: the number of bytes parsed.
    int64_t GetOffset() const { return base_offset_ + chunk_pos_; }
    // Converts `text` in place from the charset to UTF-8: nothing when the
    // charset is empty or "UTF-8", or the text is empty; unchanged when the
    // conversion fails.
    void ConvertToUtf8(std::string& text) const;

    // The document's declared character set (the reader takes it from the
    // content-type meta tag); empty or "UTF-8" means no conversion.
    void SetCharset(const std::string& charset) { charset_ = charset; }
    const std::string& GetCharset() const { return charset_; }
    // Raw PRE mode: set before parsing.
    void SetRawPreMode(bool on) { raw_pre_mode_ = on; }
    bool GetRawPreMode() const { return raw_pre_mode_; }
    // Between a PRE start tag and its end tag (names compared without regard
    // to case), in any mode.
    bool IsInsidePre() const { return inside_pre_; }

    // ---- Entities and escaping (static) -----------------------------------------

    // Builds the two entity tables; later calls do nothing. Every operation
    // that needs the tables builds them on first use, so calling this is only
    // a way to do the work at start-up.
    static void InitEntityTables();
    // Replaces, character by character: the double quote, "&", "<" and ">" by
    // "&quot;", "&amp;", "&lt;", "&gt;"; a blank by "&nbsp;" unless
    // keep_blanks; an apostrophe by "&apos;" only with escape_apostrophe.
    // Every other character, and bytes that are not UTF-8, stay.
    static void EscapeText(std::string& text, bool keep_blanks, bool escape_apostrophe);
    // Appends `text` to `out` escaped as EscapeText escapes it.
    static void AppendEscapedText(std::string& out, std::string_view text, bool keep_blanks,
                                  bool escape_apostrophe);
    // Replaces character references "&...;" in place, left to right; the
    // result of a replacement is never decoded again ("&amp;lt;" gives "&lt;").
    //  - "&#13;" gives LF; "&#;" is removed; "&#x" hex digits ";" and "&#"
    //    decimal ";" give their code point as UTF-8 (a non-hex byte after "#x"
    //    leaves the reference, "&#x;" is removed, a decimal value of 0 leaves
    //    it: "&#X41;" stays); a code point that is not a Unicode scalar value
    //    (0, a surrogate, above U+10FFFF) gives U+FFFD;
    //  - a name of the 184-entry table gives its character ("&nbsp;" a plain
    //    blank, "&apos;" the apostrophe); another name stays and is logged
    //    (level 4, a bounded number of lines per call);
    //  - "&;" and an "&" with no ";" after it stay.
    static void UnescapeText(std::string& text);
    // Escapes for a URI, no reserved character allowed, UTF-8 escaped too;
    // unchanged when the escaping gives nothing.
    static void EscapeUri(std::string& text);
    // Decodes %-escapes; unchanged when the text holds an invalid escape (or
    // an escaped NUL).
    static void UnescapeUri(std::string& text);
    // The value of attribute `name` (case matters) in a tag's attribute text.
    // The name counts at the start or after a blank, tab, LF, double quote,
    // apostrophe or ";"; blanks may surround "="; the value must be quoted and
    // runs to the same quote (or the end of the text). The value is trimmed
    // (trim_line_spaces) and entity-decoded. False, with `value` empty, when
    // no quoted value is found; "name=" at the end of the text is found empty.
    static bool GetAttribute(const std::string& attributes, const char* name, std::string& value);
    // The value of property `name` in a style text: "name:" (no blank before
    // the colon) at the start or after the same separators as GetAttribute, up
    // to the next ";" or the end, trimmed, not entity-decoded. True when found,
    // also with an empty value.
    static bool GetStyleValue(const std::string& style, const char* name, std::string& value);
    // The code point of an entity name of the table; -1 for other names.
    static int LookupEntity(const std::string& name);

  protected:
    // The derived class refused what an event needs: Parse and Flush do
    // nothing more until Reset.
    void Stop() { stopped_ = true; }

  private:
    // Handles the tag text completed by a ">" outside a quoted stretch.
    void EndTag();
    // Raises the pending text as OnText (when not empty) and empties it.
    void RaisePendingText();
    // Whether the event gathered in pending_ may be raised (MayRaise for a
    // large one); false stops the parser.
    bool MayRaisePending();

    std::string charset_;
    bool raw_pre_mode_ = false;
    bool in_tag_ = false;
    bool in_quote_ = false;
    char quote_char_ = 0;
    bool inside_pre_ = false;
    bool in_cdata_ = false;
    bool stopped_ = false;
    // The text or the tag text gathered since the last event.
    std::string pending_;
    int64_t base_offset_ = 0;  // bytes of the chunks before the current one
    int64_t chunk_pos_ = 0;    // index of the byte examined in the current chunk
};
