#include "net/json_checker.h"

#include <algorithm>
#include <cassert>

#include "foundation/hex.h"

namespace {

// Byte classes of UTF-8 (Hoehrmann's table, continuation classes as bits so
// that one mask tests several): 0x10 for 80..8F, 0x40 for 90..9F, 0x20 for
// A0..BF; lead bytes by the form they start; 8 never valid.
constexpr unsigned char kUtf8Class[256] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
    0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40,
    0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
    0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
    8,    8,    2,    2,    2,    2,    2,    2,    2,    2,    2,    2,    2,    2,    2,    2,
    2,    2,    2,    2,    2,    2,    2,    2,    2,    2,    2,    2,    2,    2,    2,    2,
    10,   3,    3,    3,    3,    3,    3,    3,    3,    3,    3,    3,    3,    4,    3,    3,
    11,   6,    6,    6,    5,    8,    8,    8,    8,    8,    8,    8,    8,    8,    8,    8,
};
// The classes the table gives.
constexpr unsigned char kContinuation80 = 0x10;  // 80..8F
constexpr unsigned char kContinuationA0 = 0x20;  // A0..BF
constexpr unsigned char kContinuation90 = 0x40;  // 90..9F
constexpr unsigned char kAnyContinuation = kContinuation80 | kContinuation90 | kContinuationA0;
constexpr unsigned char kLeadTwo = 2;    // C2..DF
constexpr unsigned char kLeadThree = 3;  // E1..EC, EE, EF
constexpr unsigned char kLeadED = 4;     // ED: its three-byte forms but surrogates
constexpr unsigned char kLeadF4 = 5;     // F4: up to U+10FFFF
constexpr unsigned char kLeadFour = 6;   // F1..F3
constexpr unsigned char kLeadE0 = 10;    // E0: no overlong three-byte forms
constexpr unsigned char kLeadF0 = 11;    // F0: no overlong four-byte forms

// What one value or key costs the parse at most: its place in the document,
// and its place on the parser's stack until its array or object ends (the
// stack grows by half its size at a time).
constexpr uint64_t kValueWork = 16 + 40;
// The parser's allocator takes pieces of this size; a string that does not
// fit in what is left of one starts another, and the rest stays unused.
constexpr uint64_t kPoolChunk = 64 * 1024;
// What the parse holds whatever the text: its first stack and pool piece,
// and the copies a small stack makes as it grows.
constexpr uint64_t kBaseWork = 80 * 1024;

// What a string of length bytes (with its NUL) costs: its copy in the
// document, the pool's waste beside it, and the route's copy. It is parsed
// on the parser's stack first, which is freed before the route copies
// strings out (and a large stack grows in place: only what it holds is
// written), so the route's copy counts for that too.
uint64_t string_work(uint64_t length) {
    return 2 * length + std::min(length, kPoolChunk);
}

bool is_space(unsigned char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

// Bytes a string holds as they are: anything but the quote, the backslash,
// control bytes and the bytes of multi-byte characters.
bool is_plain_string_byte(unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

}  // namespace

JsonChecker::JsonChecker(int max_depth) : max_depth_(std::clamp(max_depth, 0, kDepthLimit)) {}

uint64_t JsonChecker::WorkBytes() const {
    uint64_t strings = string_work_;
    if (state_ == kString || state_ == kEscape || state_ == kHex || state_ == kLowBackslash ||
        state_ == kLowU || state_ == kUtf8) {
        // The open string counts as if it ended here.
        strings += string_work(offset_ - string_start_ + 1);
    }
    return kBaseWork + values_ * kValueWork + strings;
}

void JsonChecker::OpenString() {
    ++values_;
    string_start_ = offset_ + 1;
    state_ = kString;
}

void JsonChecker::CloseString() {
    const uint64_t length = offset_ - string_start_ + 1;
    string_work_ += string_work(length);
}

bool JsonChecker::Fail(Status status) {
    status_ = status;
    state_ = kFailed;
    return false;
}

bool JsonChecker::Open(bool object) {
    if (depth_ >= max_depth_) {
        return Fail(Status::kTooDeep);
    }
    assert(depth_ < kDepthLimit);  // objects_ has a bit for the new level
    const uint64_t bit = uint64_t{1} << depth_;
    objects_ = object ? (objects_ | bit) : (objects_ & ~bit);
    ++depth_;
    state_ = object ? kFirstKey : kFirstValue;
    return true;
}

bool JsonChecker::StartValue(unsigned char c) {
    switch (c) {
        case '"':
            in_key_ = false;
            OpenString();
            return true;
        case '{':
            ++values_;
            return Open(true);
        case '[':
            ++values_;
            return Open(false);
        default:
            ++values_;
            return StartScalar(c);
    }
}

bool JsonChecker::StartScalar(unsigned char c) {
    switch (c) {
        case 't':
            literal_ = "rue";
            state_ = kLiteral;
            return true;
        case 'f':
            literal_ = "alse";
            state_ = kLiteral;
            return true;
        case 'n':
            literal_ = "ull";
            state_ = kLiteral;
            return true;
        case '-':
            state_ = kMinus;
            return true;
        case '0':
            state_ = kZero;
            return true;
        default:
            if (c >= '1' && c <= '9') {
                state_ = kInt;
                return true;
            }
            return Fail(Status::kNotJson);
    }
}

bool JsonChecker::AfterValue(unsigned char c) {
    const bool in_object = depth_ > 0 && ((objects_ >> (depth_ - 1)) & 1) != 0;
    switch (c) {
        case ',':
            if (depth_ == 0) {
                return Fail(Status::kNotJson);
            }
            state_ = in_object ? kKey : kValue;
            return true;
        case ']':
        case '}':
            if (depth_ == 0 || in_object != (c == '}')) {
                return Fail(Status::kNotJson);
            }
            --depth_;
            state_ = kAfter;
            return true;
        default:
            return Fail(Status::kNotJson);
    }
}

bool JsonChecker::EndOfText() {
    switch (state_) {
        case kZero:
        case kInt:
        case kFrac:
        case kExp:
        case kAfter:
            if (depth_ == 0) {
                state_ = kEnded;
                return true;
            }
            return Fail(Status::kNotJson);
        case kEnded:
            return true;
        case kFailed:
            return false;
        default:
            return Fail(Status::kNotJson);
    }
}

bool JsonChecker::Step(unsigned char c) {
    assert(depth_ >= 0 && depth_ <= max_depth_);
    if (c == 0) {
        return EndOfText();  // the parser stops at the first NUL byte
    }
    switch (state_) {
        case kValue:
        case kFirstValue:
        case kFirstKey:
        case kKey:
        case kColon:
        case kAfter:
            return StructureByte(c);
        case kString:
            return StringByte(c);
        case kUtf8:
            return ContinuationByte(c);
        case kEscape:
        case kHex:
        case kLowBackslash:
        case kLowU:
            return EscapeByte(c);
        case kLiteral:
            if (c != static_cast<unsigned char>(*literal_)) {
                return Fail(Status::kNotJson);
            }
            if (*++literal_ == '\0') {
                state_ = kAfter;
            }
            return true;
        case kMinus:
        case kZero:
        case kInt:
        case kDot:
        case kFrac:
        case kExpMark:
        case kExpSign:
        case kExp:
            return NumberByte(c);
        case kEnded:
            return true;
        case kFailed:
            return false;
    }
    return Fail(Status::kNotJson);
}

bool JsonChecker::StructureByte(unsigned char c) {
    switch (state_) {
        case kValue:
            return is_space(c) || StartValue(c);
        case kFirstValue:
            if (c == ']') {
                --depth_;
                state_ = kAfter;
                return true;
            }
            return is_space(c) || StartValue(c);
        case kFirstKey:
            if (c == '}') {
                --depth_;
                state_ = kAfter;
                return true;
            }
            [[fallthrough]];
        case kKey:
            if (is_space(c)) {
                return true;
            }
            if (c != '"') {
                return Fail(Status::kNotJson);
            }
            in_key_ = true;
            OpenString();
            return true;
        case kColon:
            if (c == ':') {
                state_ = kValue;
                return true;
            }
            return is_space(c) || Fail(Status::kNotJson);
        case kAfter:
            return is_space(c) || AfterValue(c);
        default:
            assert(!"not a state between tokens");
            return Fail(Status::kNotJson);
    }
}

bool JsonChecker::StringByte(unsigned char c) {
    if (c == '"') {
        CloseString();
        state_ = in_key_ ? kColon : kAfter;
        return true;
    }
    if (c == '\\') {
        state_ = kEscape;
        return true;
    }
    if (c < 0x20) {
        return Fail(Status::kNotJson);
    }
    if (c < 0x80) {
        return true;
    }
    return LeadByte(c);
}

bool JsonChecker::LeadByte(unsigned char c) {
    switch (kUtf8Class[c]) {
        case kLeadTwo:
            left_ = 1;
            next_mask_ = kAnyContinuation;
            break;
        case kLeadThree:
            left_ = 2;
            next_mask_ = kAnyContinuation;
            break;
        case kLeadED:  // no surrogates
            left_ = 2;
            next_mask_ = kContinuation80 | kContinuation90;
            break;
        case kLeadF4:  // nothing above U+10FFFF
            left_ = 3;
            next_mask_ = kContinuation80;
            break;
        case kLeadFour:
            left_ = 3;
            next_mask_ = kAnyContinuation;
            break;
        case kLeadE0:  // no overlong forms
            left_ = 2;
            next_mask_ = kContinuationA0;
            break;
        case kLeadF0:  // no overlong forms
            left_ = 3;
            next_mask_ = kContinuation90 | kContinuationA0;
            break;
        default:
            return Fail(Status::kNotJson);
    }
    state_ = kUtf8;
    return true;
}

bool JsonChecker::ContinuationByte(unsigned char c) {
    assert(left_ > 0);
    if ((kUtf8Class[c] & next_mask_) == 0) {
        return Fail(Status::kNotJson);
    }
    next_mask_ = kAnyContinuation;
    if (--left_ == 0) {
        state_ = kString;
    }
    return true;
}

bool JsonChecker::EscapeByte(unsigned char c) {
    switch (state_) {
        case kEscape:
            switch (c) {
                case '"':
                case '\\':
                case '/':
                case 'b':
                case 'f':
                case 'n':
                case 'r':
                case 't':
                    state_ = kString;
                    return true;
                case 'u':
                    StartHex(false);
                    return true;
                default:
                    return Fail(Status::kNotJson);
            }
        case kHex:
            return HexDigit(c);
        case kLowBackslash:
            if (c != '\\') {
                return Fail(Status::kNotJson);
            }
            state_ = kLowU;
            return true;
        case kLowU:
            if (c != 'u') {
                return Fail(Status::kNotJson);
            }
            StartHex(true);
            return true;
        default:
            assert(!"not a state of an escape");
            return Fail(Status::kNotJson);
    }
}

void JsonChecker::StartHex(bool low_half) {
    state_ = kHex;
    left_ = 4;
    code_ = 0;
    low_half_ = low_half;
}

bool JsonChecker::HexDigit(unsigned char c) {
    const int digit = hex_digit_value(c);
    if (digit < 0) {
        return Fail(Status::kNotJson);
    }
    code_ = code_ * 16 + static_cast<uint32_t>(digit);
    if (--left_ > 0) {
        return true;
    }
    if (low_half_) {
        if (code_ < 0xDC00 || code_ > 0xDFFF) {
            return Fail(Status::kNotJson);
        }
        state_ = kString;
    } else {
        // A lone low surrogate passes, as the parser lets it.
        state_ = code_ >= 0xD800 && code_ <= 0xDBFF ? kLowBackslash : kString;
    }
    return true;
}

bool JsonChecker::NumberByte(unsigned char c) {
    switch (state_) {
        case kMinus:
            if (c == '0') {
                state_ = kZero;
                return true;
            }
            if (c >= '1' && c <= '9') {
                state_ = kInt;
                return true;
            }
            return Fail(Status::kNotJson);
        case kInt:
            if (is_digit(c)) {
                return true;
            }
            [[fallthrough]];
        case kZero:
            if (c == '.') {
                state_ = kDot;
                return true;
            }
            if (c == 'e' || c == 'E') {
                state_ = kExpMark;
                return true;
            }
            state_ = kAfter;  // the number ended before c
            return is_space(c) || AfterValue(c);
        case kDot:
            if (!is_digit(c)) {
                return Fail(Status::kNotJson);
            }
            state_ = kFrac;
            return true;
        case kFrac:
            if (is_digit(c)) {
                return true;
            }
            if (c == 'e' || c == 'E') {
                state_ = kExpMark;
                return true;
            }
            state_ = kAfter;
            return is_space(c) || AfterValue(c);
        case kExpMark:
            if (c == '+' || c == '-') {
                state_ = kExpSign;
                return true;
            }
            [[fallthrough]];
        case kExpSign:
            if (!is_digit(c)) {
                return Fail(Status::kNotJson);
            }
            state_ = kExp;
            return true;
        case kExp:
            if (is_digit(c)) {
                return true;
            }
            state_ = kAfter;
            return is_space(c) || AfterValue(c);
        default:
            assert(!"not a state of a number");
            return Fail(Status::kNotJson);
    }
}

JsonChecker::Status JsonChecker::Feed(const char* data, size_t size) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    size_t i = 0;
    while (i < size) {
        if (state_ == kEnded) {
            offset_ += size - i;
            return status_;
        }
        if (state_ == kString) {
            // The bulk of a body: string bytes that need no state change.
            const size_t start = i;
            while (i < size && is_plain_string_byte(bytes[i])) {
                ++i;
            }
            offset_ += i - start;
            if (i == size) {
                break;
            }
        }
        if (!Step(bytes[i])) {
            return status_;
        }
        ++offset_;
        ++i;
    }
    return status_;
}

JsonChecker::Status JsonChecker::Finish() {
    EndOfText();
    return status_;
}
