// Fuzzes the HTML tokenizer and its static helpers. The first input byte
// picks the options and a chunk size; the rest is the document. Beyond
// crashes and sanitizer findings it checks that the events are the same when
// the document is fed whole and in chunks, and that a text the writer escapes
// unescapes to itself.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "document/html/html_parser.h"

namespace {

class Recorder : public HTMLParser {
  public:
    void OnTagBegin(const std::string& name, const std::string& attributes,
                    bool self_closing) override {
        log += "B" + name + "\x01" + attributes + (self_closing ? "/" : "") + "\x02";
        std::string value;
        GetAttribute(attributes, "href", value);
        GetAttribute(attributes, "style", value);
        GetStyleValue(value, "color", value);
    }
    void OnTagEnd(const std::string& name) override { log += "E" + name + "\x02"; }
    void OnComment(std::string& text) override { log += "C" + text + "\x02"; }
    void OnText(std::string& text) override {
        log += "T" + text + "\x02";
        UnescapeText(text);
    }
    std::string log;
};

std::string run(const uint8_t* data, size_t size, size_t chunk, bool raw_pre, bool charset) {
    Recorder parser;
    parser.SetRawPreMode(raw_pre);
    if (charset) {
        parser.SetCharset("ISO-8859-1");
    }
    for (size_t at = 0; at < size; at += chunk) {
        size_t n = size - at < chunk ? size - at : chunk;
        parser.Parse(reinterpret_cast<const char*>(data) + at, static_cast<int>(n));
    }
    parser.Flush();
    return parser.log;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const uint8_t options = data[0];
    ++data;
    --size;
    const bool raw_pre = options & 1;
    const bool charset = options & 2;
    const size_t chunk = 1 + (options >> 2);
    const std::string whole = run(data, size, size ? size : 1, raw_pre, charset);
    if (run(data, size, chunk, raw_pre, charset) != whole) {
        std::abort();
    }

    std::string text(reinterpret_cast<const char*>(data), size);
    std::string escaped = text;
    HTMLParser::EscapeText(escaped, true, false);
    std::string back = escaped;
    HTMLParser::UnescapeText(back);
    if (back != text) {
        std::abort();
    }
    HTMLParser::UnescapeText(text);
    std::string uri(reinterpret_cast<const char*>(data), size);
    HTMLParser::UnescapeUri(uri);
    return 0;
}
