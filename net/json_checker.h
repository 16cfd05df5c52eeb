#pragma once

// JsonChecker: tells, as the bytes of a body arrive piece by piece, whether
// they can still be one JSON text, so a body that cannot is refused at its
// first bad byte instead of after it has been read (and inflated) whole.
//
// The grammar is the one the routes' parser accepts: one value with white
// space (space, tab, CR, LF) around it; strings of valid UTF-8 (no overlong
// forms, no surrogates, nothing above U+10FFFF) without raw control bytes,
// with the escapes \" \\ \/ \b \f \n \r \t \uXXXX, a high surrogate escape
// followed by a low one; numbers -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?;
// true, false, null; and the text ends at its first NUL byte (what follows
// it is ignored). Arrays and objects may nest at most max_depth levels.
//
// Contract: a text the parser accepts within that depth is never refused.
// The checker looks at form only, so it passes a number too large for a
// double, which the parser then refuses. Allocation free: the state is a
// few words and one bit per nesting level.
//
// It also counts what the work on the text will cost in memory beside the
// text itself (WorkBytes), so that room is taken for it before the parse,
// and a text whose work could never fit is refused as it arrives.

#include <cstddef>
#include <cstdint>

class JsonChecker {
  public:
    enum class Status { kOk, kTooDeep, kNotJson };
    // Deepest nesting a checker can follow.
    static constexpr int kDepthLimit = 64;

    // max_depth is clamped to 0 .. kDepthLimit.
    explicit JsonChecker(int max_depth);

    // Takes the next bytes. kOk while what came so far begins a JSON text
    // (or the text has ended at a NUL byte); after a failure every later
    // call returns that failure again.
    Status Feed(const char* data, size_t size);
    // At the end of the input: kOk exactly when the bytes fed were one whole
    // JSON text (and did not fail before).
    Status Finish();
    // Bytes taken before the one that failed (all bytes taken while kOk).
    uint64_t Offset() const { return offset_; }
    // At most what a route's work on the bytes taken so far holds beside
    // them: the parser's document (every value and key, with the parser's
    // stack of values not yet placed and of the string being parsed; a
    // copy of every string, with what the allocator's pool may leave unused
    // beside it) and one copy of every string, which the route takes out of
    // the document. Counted from the raw text: an escape never decodes to
    // more than its own bytes.
    uint64_t WorkBytes() const;

  private:
    enum State : uint8_t {
        kValue,         // a value must start
        kFirstValue,    // after "[": a value or "]"
        kFirstKey,      // after "{": a key or "}"
        kKey,           // after "," in an object: a key
        kColon,         // after a key
        kAfter,         // after a value
        kString,        // inside a string
        kEscape,        // after a backslash
        kHex,           // in the digits of \uXXXX
        kLowBackslash,  // a high surrogate escape wants a low one: "\"
        kLowU,          // ... then "u"
        kUtf8,          // continuation bytes of a character
        kLiteral,       // inside true, false or null
        kMinus,         // after a number's "-"
        kZero,          // after a number's leading "0"
        kInt,           // in a number's integer digits
        kDot,           // after a number's "."
        kFrac,          // in a number's fraction digits
        kExpMark,       // after "e" or "E"
        kExpSign,       // after the exponent's sign
        kExp,           // in the exponent's digits
        kEnded,         // the text ended at a NUL byte
        kFailed,
    };

    // One byte; false when it fails the text (status_ then tells how).
    bool Step(unsigned char c);
    // Step's cases: between tokens, in a string (with a character's lead
    // and continuation bytes and its escapes), in a number.
    bool StructureByte(unsigned char c);
    bool StringByte(unsigned char c);
    bool LeadByte(unsigned char c);
    bool ContinuationByte(unsigned char c);
    bool EscapeByte(unsigned char c);
    void StartHex(bool low_half);
    bool HexDigit(unsigned char c);
    bool NumberByte(unsigned char c);
    bool StartValue(unsigned char c);
    bool StartScalar(unsigned char c);  // true, false, null or a number
    bool AfterValue(unsigned char c);
    bool Open(bool object);
    // The end of the text (a NUL byte or Finish) in the current state.
    bool EndOfText();
    bool Fail(Status status);
    // A string (or key) begins at the byte being stepped, or ends at it.
    void OpenString();
    void CloseString();

    const int max_depth_;
    int depth_ = 0;
    uint64_t objects_ = 0;  // bit d set: level d + 1 is an object
    State state_ = kValue;
    Status status_ = Status::kOk;
    bool in_key_ = false;            // the string being read is an object key
    bool low_half_ = false;          // the \u digits are those of a low surrogate
    uint8_t left_ = 0;               // hex digits or continuation bytes still due
    uint8_t next_mask_ = 0;          // byte classes the next continuation may have
    uint32_t code_ = 0;              // value of the \u digits so far
    const char* literal_ = nullptr;  // rest of true, false or null
    uint64_t offset_ = 0;
    uint64_t values_ = 0;        // values and keys begun
    uint64_t string_work_ = 0;   // what the strings ended so far cost
    uint64_t string_start_ = 0;  // offset of the open string's first byte
};
