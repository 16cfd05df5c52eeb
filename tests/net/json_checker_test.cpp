#include "net/json_checker.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/memorystream.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using Status = JsonChecker::Status;

Status check_whole(const std::string& text, int depth = 64) {
    JsonChecker checker(depth);
    checker.Feed(text.data(), text.size());
    return checker.Finish();
}

Status check_bytewise(const std::string& text, int depth = 64) {
    JsonChecker checker(depth);
    for (char c : text) {
        checker.Feed(&c, 1);
    }
    return checker.Finish();
}

// The routes' parser, set up as they set it up: UTF-8 validated, the text
// ending at its first NUL byte.
rapidjson::ParseErrorCode rapidjson_verdict(const std::string& text) {
    rapidjson::MemoryStream stream(text.data(), std::strlen(text.c_str()));
    rapidjson::Document doc;
    doc.ParseStream<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag,
                    rapidjson::UTF8<>>(stream);
    return doc.GetParseError();
}

// Nesting as the routes' pre-check counts it (brackets outside strings).
int bracket_depth(const std::string& text) {
    int depth = 0;
    int deepest = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size() && text[i] != '\0'; ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

// The contract against the parser: what it accepts within the depth passes;
// what passes, it accepts unless a number is too large for it; what is
// refused as no JSON, it refuses too; what is refused as too deep nests
// deeper than the limit.
void expect_agrees_with_parser(const std::string& text) {
    const Status got = check_whole(text);
    const rapidjson::ParseErrorCode parser = rapidjson_verdict(text);
    const bool within = bracket_depth(text) <= 64;
    if (parser == rapidjson::kParseErrorNone && within) {
        EXPECT_EQ(got, Status::kOk) << text;
    }
    if (got == Status::kOk) {
        EXPECT_TRUE(parser == rapidjson::kParseErrorNone ||
                    parser == rapidjson::kParseErrorNumberTooBig)
            << text << " parser " << parser;
    } else if (got == Status::kNotJson) {
        EXPECT_NE(parser, rapidjson::kParseErrorNone) << text;
    } else {
        EXPECT_FALSE(within) << text;
    }
    EXPECT_EQ(check_bytewise(text), got) << text;
}

TEST(JsonChecker, AcceptsAndRefusesAsTheParserDoes) {
    const struct {
        std::string text;
        Status expected;
    } cases[] = {
        {"{}", Status::kOk},
        {" \t\r\n[ ] \n", Status::kOk},
        {R"({"id":7,"name":"a\"b\\c\/\b\f\n\r\t","x":[true,false,null,-0.5e+10,0,1E3]})",
         Status::kOk},
        {"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", Status::kOk},  // 2, 3 and 4 bytes
        {R"("\ud83d\ude00 \u00e9 \uDC00")", Status::kOk},  // a pair; a lone low half passes
        {"123", Status::kOk},
        {"-0", Status::kOk},
        {"1e999", Status::kOk},                         // form only: the parser refuses the size
        {std::string("{}\0garbage", 10), Status::kOk},  // the text ends at NUL
        {"", Status::kNotJson},
        {"   ", Status::kNotJson},
        {"{", Status::kNotJson},
        {"[1,]", Status::kNotJson},
        {"{\"a\" 1}", Status::kNotJson},
        {"{\"a\":1,}", Status::kNotJson},
        {"{1:2}", Status::kNotJson},
        {"[1 2]", Status::kNotJson},
        {"[}", Status::kNotJson},
        {"01", Status::kNotJson},
        {"1.", Status::kNotJson},
        {".5", Status::kNotJson},
        {"1e", Status::kNotJson},
        {"+1", Status::kNotJson},
        {"tru", Status::kNotJson},
        {"nul1", Status::kNotJson},
        {"{} {}", Status::kNotJson},
        {"\"a\tb\"", Status::kNotJson},     // raw control byte
        {R"("\x")", Status::kNotJson},      // unknown escape
        {R"("\u12G4")", Status::kNotJson},  // bad hex digit
        {R"("\ud83d")", Status::kNotJson},  // high half alone
        {R"("\ud83d\u0041")", Status::kNotJson},
        {"\"\xc0\xaf\"", Status::kNotJson},          // overlong
        {"\"\xed\xa0\x80\"", Status::kNotJson},      // surrogate in UTF-8
        {"\"\xf4\x90\x80\x80\"", Status::kNotJson},  // above U+10FFFF
        {"\"\xe2\x82\"", Status::kNotJson},          // cut short
        {"\xef\xbb\xbf{}", Status::kNotJson},        // no byte order mark
        {std::string("[\0]", 3), Status::kNotJson},  // ends inside the array
        {std::string("\"a\0\"", 4), Status::kNotJson},
        {std::string(64, '[') + std::string(64, ']'), Status::kOk},
        {std::string(65, '[') + std::string(65, ']'), Status::kTooDeep},
        {[] {
             std::string text;
             for (int i = 0; i < 65; ++i) {
                 text += "{\"a\":";
             }
             return text;
         }(),
         Status::kTooDeep},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_whole(c.text), c.expected) << c.text;
        expect_agrees_with_parser(c.text);
    }
}

TEST(JsonChecker, RefusesAtTheFirstBadByteAndStaysRefused) {
    JsonChecker checker(64);
    const std::string bomb(1000, '[');
    EXPECT_EQ(checker.Feed(bomb.data(), bomb.size()), Status::kTooDeep);
    EXPECT_EQ(checker.Offset(), 64u);
    EXPECT_EQ(checker.Feed("]", 1), Status::kTooDeep);
    EXPECT_EQ(checker.Finish(), Status::kTooDeep);

    JsonChecker other(64);
    EXPECT_EQ(other.Feed("{\"a\":x", 6), Status::kNotJson);
    EXPECT_EQ(other.Offset(), 5u);

    // A valid beginning stays kOk while incomplete; only Finish tells.
    JsonChecker open(64);
    EXPECT_EQ(open.Feed("{\"a\":[1,", 8), Status::kOk);
    EXPECT_EQ(open.Finish(), Status::kNotJson);
    // A lower limit counts the same way.
    EXPECT_EQ(check_whole("[[1]]", 2), Status::kOk);
    EXPECT_EQ(check_whole("[[[1]]]", 2), Status::kTooDeep);
}

// Random edits of valid texts, checked against the parser: the contract must
// hold for every one, fed whole and byte by byte.
TEST(JsonChecker, RandomEditsAgreeWithTheParser) {
    const std::vector<std::string> seeds = {
        R"({"user":"admin","nonce":"00ff","auth":"ab","protocol":"2"})",
        R"({"id":12,"notes":[{"id":"x","h":[1,2.5,-3e2]},{"t":"\u00e9\ud83d\ude00"}],"k":null})",
        "[\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\",true,false,0,-0.0e-0]",
        std::string(63, '[') + "{\"a\":1}" + std::string(63, ']'),
    };
    const std::string alphabet = std::string("{}[]\":,\\/ubfnrtel+-.eE0123456789 \t\r\nxa") + '\0' +
                                 "\xc3\xa9\xed\xf4\x80\xbf";
    std::mt19937 random(12345);
    for (int round = 0; round < 10000; ++round) {
        std::string text = seeds[random() % seeds.size()];
        const int edits = 1 + static_cast<int>(random() % 3);
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const size_t at = random() % text.size();
            const char c = alphabet[random() % alphabet.size()];
            switch (random() % 3) {
                case 0:
                    text[at] = c;
                    break;
                case 1:
                    text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
                    break;
                default:
                    text.erase(at, 1);
                    break;
            }
        }
        expect_agrees_with_parser(text);
        if (HasFailure()) {
            return;
        }
    }
}

}  // namespace

namespace {

// Counts the memory the parser holds at once, as the process's resident
// size sees it. Small blocks come from the heap and count whole, a grown
// one beside its old copy. Large ones are mapped, as the heap maps them,
// and grow in place (mremap): their pages count once written (mincore),
// so a stack grown past what it holds costs what it holds. The peak is
// looked at each time a block is asked for, counting that block whole.
struct CountingAllocator {
    static constexpr bool kNeedFree = true;
    static constexpr size_t kMappedBytes = 128 * 1024;
    static inline size_t small_ = 0;
    static inline std::map<void*, size_t> mapped_;  // start -> length
    static inline size_t peak_ = 0;

    static size_t Resident() {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        size_t bytes = 0;
        std::vector<unsigned char> pages;
        for (const auto& [start, length] : mapped_) {
            pages.resize((length + page - 1) / page);
            if (mincore(start, length, pages.data()) == 0) {
                for (unsigned char in : pages) {
                    bytes += (in & 1) != 0 ? page : 0;
                }
            }
        }
        return bytes;
    }
    static size_t Held() { return small_ + Resident(); }
    static void Note(size_t more) { peak_ = std::max(peak_, Held() + more); }

    void* Malloc(size_t size) {
        if (size == 0) {
            return nullptr;
        }
        Note(size);
        if (size >= kMappedBytes) {
            void* block =
                mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            mapped_[block] = size;
            return block;
        }
        auto* block = static_cast<size_t*>(std::malloc(size + sizeof(size_t)));
        *block = size;
        small_ += size;
        return block + 1;
    }
    void* Realloc(void* old, size_t old_size, size_t new_size) {
        if (old != nullptr && mapped_.count(old) != 0 && new_size >= kMappedBytes) {
            Note(0);
            void* grown = mremap(old, old_size, new_size, MREMAP_MAYMOVE);
            mapped_.erase(old);
            mapped_[grown] = new_size;
            return grown;
        }
        void* grown = Malloc(new_size);
        if (old != nullptr && grown != nullptr) {
            std::memcpy(grown, old, std::min(old_size, new_size));
        }
        Free(old);
        return grown;
    }
    static void Free(void* block) {
        if (block == nullptr) {
            return;
        }
        if (auto it = mapped_.find(block); it != mapped_.end()) {
            munmap(it->first, it->second);
            mapped_.erase(it);
            return;
        }
        size_t* start = static_cast<size_t*>(block) - 1;
        small_ -= *start;
        std::free(start);
    }
};

// What parsing text as the routes do holds at its peak, or after it with one
// copy of every string in the document (what a route takes out of it), if
// that is more.
size_t parse_peak(const std::string& text) {
    using Document = rapidjson::GenericDocument<
        rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<CountingAllocator>, CountingAllocator>;
    CountingAllocator::peak_ = 0;
    size_t strings = 0;
    size_t after = 0;
    {
        rapidjson::MemoryStream stream(text.data(), text.size());
        Document doc;
        doc.ParseStream<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag,
                        rapidjson::UTF8<>>(stream);
        EXPECT_FALSE(doc.HasParseError()) << text.substr(0, 64);
        std::vector<const Document::ValueType*> values{&doc};
        while (!values.empty()) {
            const Document::ValueType* v = values.back();
            values.pop_back();
            if (v->IsString()) {
                strings += v->GetStringLength();
            } else if (v->IsArray()) {
                for (const auto& e : v->GetArray()) {
                    values.push_back(&e);
                }
            } else if (v->IsObject()) {
                for (const auto& m : v->GetObject()) {
                    strings += m.name.GetStringLength();
                    values.push_back(&m.value);
                }
            }
        }
        after = CountingAllocator::Held() + strings;
    }
    return std::max(CountingAllocator::peak_, after);
}

std::string repeated(const std::string& open, const std::string& item, size_t count,
                     const std::string& close) {
    std::string text = open;
    for (size_t i = 0; i < count; ++i) {
        text += (i > 0 ? "," : "") + item;
    }
    return text + close;
}

}  // namespace

// The work a text is counted for holds what the parse and a route's copies
// of its strings take, whatever its shape; and it is not many times more
// than that, so texts whose work fits are not refused for a figure.
TEST(JsonChecker, CountsAtLeastTheWorkTheParseAndTheRouteHold) {
    const std::string big(3 << 20, 'a');
    const std::string mid(33 * 1024, 'b');
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"one large string", "{\"id\":1,\"data\":\"" + big + "\"}"},
        {"strings just past half a pool piece", repeated("[", "\"" + mid + "\"", 64, "]")},
        {"a flat array of zeros", repeated("[", "0", 200000, "]")},
        {"many short keys", repeated("{", "\"k\":null", 100000, "}")},
        {"nested arrays", repeated("[", repeated("[", "1", 1000, "]"), 100, "]")},
        {"escapes", "[\"" + repeated("", "\\u00e9\\n", 20000, "") + "\"]"},
        {"a small login", "{\"user\":\"alice\",\"password\":\"secret\"}"},
    };
    for (const auto& c : cases) {
        JsonChecker checker(64);
        ASSERT_EQ(checker.Feed(c.text.data(), c.text.size()), Status::kOk) << c.name;
        ASSERT_EQ(checker.Finish(), Status::kOk) << c.name;
        const size_t used = parse_peak(c.text);
        EXPECT_GE(checker.WorkBytes(), used) << c.name;
        EXPECT_LE(checker.WorkBytes(), 4 * used + (256 << 10)) << c.name;
    }
}

// A text cut anywhere counts its open string and values so far: the count
// only grows as bytes come, so a body is refused as soon as it passes.
TEST(JsonChecker, TheWorkCountOnlyGrowsAsBytesArrive) {
    const std::string text =
        "{\"a\":[1,2,{\"b\":\"" + std::string(100000, 'x') + "\"}],\"c\":\"\\u00e9\"}";
    JsonChecker checker(64);
    uint64_t last = checker.WorkBytes();
    for (size_t at = 0; at < text.size(); at += 997) {
        checker.Feed(text.data() + at, std::min<size_t>(997, text.size() - at));
        EXPECT_GE(checker.WorkBytes(), last) << at;
        last = checker.WorkBytes();
    }
    EXPECT_GE(last, 3 * 100000u);
}
