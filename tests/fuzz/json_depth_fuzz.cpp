// The routes' JSON parsing and its nesting pre-check: the parse must stay
// inside the input (the sanitizers watch it), and wherever it succeeds,
// json_depth_within must say "within" exactly when the parsed tree is at most
// kMaxJsonDepth levels deep. A disagreement would let a deep body through or
// refuse a valid one. Inputs stay small (libFuzzer's -max_len), so the parse
// without the pre-check is bounded too.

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
    parse_json_text(text, doc);
    if (!doc.HasParseError() && (tree_depth(doc) <= kMaxJsonDepth) != within) {
        std::abort();
    }
    return 0;
}
