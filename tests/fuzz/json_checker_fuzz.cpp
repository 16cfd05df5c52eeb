// The body checker against the routes' parser (parse_json_text) and nesting
// pre-check (json_depth_within): a text the parser accepts within
// kMaxJsonDepth is never refused; a text the checker passes is one the parser
// accepts (or refuses only for a number too large); a text refused as no JSON
// is refused by the parser; a text refused as too deep fails the pre-check.
// The first input byte picks how the rest is cut into pieces: the verdict
// and the work counted for the text must not depend on where the pieces
// end; and the work counted holds at least the document's values and two
// copies of its strings.

#include <rapidjson/document.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/json_checker.h"
#include "server/route_support.h"

namespace {

// What the parsed document holds at the least: a place for every value and
// key, and its strings twice (the document's copy and a route's).
uint64_t least_work(const rapidjson::Value& value) {
    uint64_t work = 16;
    if (value.IsString()) {
        work += 2 * uint64_t{value.GetStringLength()};
    } else if (value.IsArray()) {
        for (const auto& element : value.GetArray()) {
            work += least_work(element);
        }
    } else if (value.IsObject()) {
        for (const auto& member : value.GetObject()) {
            work += 16 + 2 * uint64_t{member.name.GetStringLength()} + least_work(member.value);
        }
    }
    return work;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const size_t piece = 1 + data[0] % 17;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

    JsonChecker whole(kMaxJsonDepth);
    whole.Feed(text.data(), text.size());
    const JsonChecker::Status verdict = whole.Finish();
    JsonChecker pieces(kMaxJsonDepth);
    for (size_t at = 0; at < text.size(); at += piece) {
        pieces.Feed(text.data() + at, std::min(piece, text.size() - at));
    }
    if (pieces.Finish() != verdict || pieces.WorkBytes() != whole.WorkBytes()) {
        std::abort();
    }

    const bool within = json_depth_within(text, kMaxJsonDepth);
    rapidjson::Document doc;
    parse_json_text(text, doc);
    const rapidjson::ParseErrorCode parser = doc.GetParseError();
    switch (verdict) {
        case JsonChecker::Status::kOk:
            if (!within || (parser != rapidjson::kParseErrorNone &&
                            parser != rapidjson::kParseErrorNumberTooBig)) {
                std::abort();
            }
            if (parser == rapidjson::kParseErrorNone && whole.WorkBytes() < least_work(doc)) {
                std::abort();
            }
            break;
        case JsonChecker::Status::kNotJson:
            if (parser == rapidjson::kParseErrorNone) {
                std::abort();
            }
            break;
        case JsonChecker::Status::kTooDeep:
            if (within) {
                std::abort();
            }
            break;
    }
    return 0;
}
