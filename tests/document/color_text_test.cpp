/*
 * Compares parse_color_text with gdk_color_parse on colour names, hex forms and random texts. Each
 * text goes through expect_same, which demands the same verdict from both parsers and, on success,
 * the same red, green and blue. No expected colours are written down here, so the results follow
 * the installed toolkit.
 */
#include "document/color_text.h"

#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The toolkit's own parser is the independent reference.
bool reference(const std::string& text, GdkColor& out) {
    return gdk_color_parse(text.c_str(), &out) != FALSE;
}

void expect_same(const std::string& text) {
    GdkColor expected = {0, 0, 0, 0};
    // The start values differ from what a parse should leave: pixel must go from 7 to 0 on
    // success, and red must still be 1 after a failure.
    NoteColor got = {7, 1, 2, 3};
    const bool ok = reference(text, expected);
    ASSERT_EQ(parse_color_text(text.c_str(), got), ok) << "[" << text << "]";
    if (ok) {
        EXPECT_EQ(got.red, expected.red) << text;
        EXPECT_EQ(got.green, expected.green) << text;
        EXPECT_EQ(got.blue, expected.blue) << text;
        EXPECT_EQ(got.pixel, 0u);
    } else {
        EXPECT_EQ(got.red, 1) << "unchanged on failure: " << text;
    }
}

}  // namespace

TEST(ColorText, ReadsEveryX11NameAsTheToolkitDoes) {
    std::ifstream in("/usr/share/X11/rgb.txt");
    ASSERT_TRUE(in) << "x11-common's colour list is missing";
    std::string line;
    int names = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '!') {
            continue;
        }
        std::istringstream fields(line);
        int r, g, b;
        fields >> r >> g >> b;
        std::string name;
        std::getline(fields, name);
        // Names may contain spaces, so the rest of the line is taken whole and just the blanks
        // before it are cut.
        name.erase(0, name.find_first_not_of(" \t"));
        expect_same(name);
        std::string upper = name;
        for (char& c : upper) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        expect_same(upper);
        ++names;
    }
    // Guards against a list that is nearly empty or read wrongly, with which the loop would pass
    // after checking almost nothing.
    EXPECT_GT(names, 700);
}

TEST(ColorText, HexFormsAndOddTextsAgreeWithTheToolkit) {
    const std::vector<std::string> cases = {
        "#f00",       "#F00",          "#ff8000",       "#FFff00",
        "#fff000000", "#ffff00008000", "#123",          "#1234",
        "#12345",     "#1234567",      "#ff80001",      "#",
        "",           "#gg0000",       "#ff 000",       "red",
        " red",       "re d",          "red ",          "RED",
        "Light Blue", "lightblue",     "light  blue",   "nosuchcolour",
        "gray50",     "grey100",       "#ffffffffffff", "#0000000000000",
        "rgb(1,2,3)",
    };
    for (const std::string& text : cases) {
        expect_same(text);
    }
}

TEST(ColorText, RandomTextsAgreeWithTheToolkit) {
    // The fixed seed repeats the same texts in each run, so a failure can be reproduced. Lengths
    // run from 0 to 13, one more than "#" with twelve digits needs 13 characters to be complete,
    // and the alphabet favours hex digits and letters found in colour names.
    std::mt19937 rng(12345);
    const std::string alphabet = "#0123456789abcdefABCDEFxyz lrgednbu";
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        const int length = static_cast<int>(rng() % 14);
        for (int k = 0; k < length; ++k) {
            text += alphabet[rng() % alphabet.size()];
        }
        expect_same(text);
    }
}

TEST(ColorText, RefusesNull) {
    NoteColor color;
    EXPECT_FALSE(parse_color_text(nullptr, color));
}
