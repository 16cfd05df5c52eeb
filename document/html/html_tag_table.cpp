/*
 * Turns HTML tag names into the codes of HtmlTagCode through a map filled on the first lookup,
 * which holds two spellings of each name.
 */
#include "document/html/html_tag_table.h"

#include <cctype>
#include <map>

namespace {

const std::map<std::string, int>& tag_table() {
    // A function-local static is built once, under the compiler's guard.
    static const std::map<std::string, int> kTable = [] {
        // The order is the numbering: each name's place, counted from 1, must equal its
        // HtmlTagCode value, from "DL" = 1 to "OL" = 33. A new name goes at the end, or later
        // codes shift.
        static const char* const kNames[] = {
            "DL",   "DT", "DD", "A",    "BR",    "IMG", "B",    "I",   "U",    "S",    "FONT",
            "META", "UL", "LI", "SPAN", "TITLE", "P",   "SUP",  "SUB", "TR",   "TD",   "H1",
            "H2",   "H3", "H4", "H5",   "H6",    "DIV", "BODY", "PRE", "HTML", "HEAD", "OL"};
        std::map<std::string, int> map;
        // Starts at 1 because 0 is kTagUnknown.
        int code = 1;
        for (const char* name : kNames) {
            std::string upper = name;
            std::string lower = name;
            for (char& c : lower) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            map.emplace(upper, code);
            map.emplace(lower, code);
            ++code;
        }
        return map;
    }();
    return kTable;
}

}  // namespace

int html_tag_code(const std::string& name) {
    const auto& table = tag_table();
    auto it = table.find(name);
    return it == table.end() ? kTagUnknown : it->second;
}
