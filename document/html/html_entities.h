#pragma once

// The named character entities that HTMLParser::UnescapeText decodes: 184
// names, compared byte for byte.

struct HtmlEntity {
    const char* name;
    int code_point;
};

constexpr int kHtmlEntityCount = 184;
extern const HtmlEntity kHtmlEntities[kHtmlEntityCount];
