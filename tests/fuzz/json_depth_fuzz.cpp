// The JSON nesting pre-check against the parser: wherever RapidJSON parses
// the input (as the routes do), json_depth_within must say "within" exactly
// when the parsed tree is at most kMaxJsonDepth levels deep. A disagreement
// would let a deep body through or refuse a valid one.

#include <rapidjson/document.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "server/route_support.h"

namespace {

// Levels of arrays and objects, walked with a stack of its own.
int tree_depth(const rapidjson::Value& root) {
    int deepest = 0;
    std::vector<std::pair<const rapidjson::Value*, int>> stack{{&root, 0}};
    while (!stack.empty()) {
        auto [value, depth] = stack.back();
        stack.pop_back();
        if (value->IsArray()) {
            deepest = std::max(deepest, depth + 1);
            for (const auto& item : value->GetArray()) {
                stack.push_back({&item, depth + 1});
            }
        } else if (value->IsObject()) {
            deepest = std::max(deepest, depth + 1);
            for (const auto& member : value->GetObject()) {
                stack.push_back({&member.value, depth + 1});
            }
        }
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const bool within = json_depth_within(text, kMaxJsonDepth);
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag>(
        text.c_str());
    if (!doc.HasParseError() && (tree_depth(doc) <= kMaxJsonDepth) != within) {
        std::abort();
    }
    return 0;
}
