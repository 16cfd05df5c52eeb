/*
 * Checks the edits that change formatting over a range of a FmtInfoList: adding, clearing,
 * restyling fonts, splitting, normalizing, copying and inserting. A span is a begin tag of odd
 * kind and an end tag of the next even kind, and the expected lists are written as kind@offset
 * with the font or value in brackets. Most tests compare one edit with such a text. The last one
 * runs long random sequences of edits and checks the rules that must hold after each step,
 * whatever the exact result.
 */
#include <gtest/gtest.h>

#include <random>

#include "document/fmt_info_list.h"
#include "document_test_support.h"

using doctest::color_tag;
using doctest::show;
using doctest::tag;
using doctest::tags;

namespace {

// The first number is the pixel, followed by the red, green and blue channels, which go up to
// 65535.
const NoteColor kNoColor = {0, 0, 0, 0};
const NoteColor kRed = {0, 65535, 0, 0};

// Passes the colour last, unlike AddFormat, so that cases for kinds without a parameter can leave
// out font, value and colour.
void add(FmtInfoList& list, int start, int end, int kind, const char* font = nullptr,
         int value = 100, NoteColor color = kNoColor) {
    list.AddFormat(start, end, kind, color, font, value);
}

}  // namespace

// Touching is enough to join, no overlap is needed: bold on 0-5 plus bold on 5-9 gives one span
// 0-9. For kinds that exclude one another, the old span is closed at the start of the range and
// reopened at its end only if it reached further: 19 on 0-10 resumes at 8, but 27 on 0-4 does not
// resume after 25 is set on 2-6.
TEST(FmtInfoListRangeEdits, AddFormatJoinsTouchingSpansOfTheSameFormat) {
    struct Case {
        FmtInfoList before;
        int start, end, kind;
        std::string after;
    } cases[] = {
        {tags({{1, 0}, {2, 5}}), 5, 9, 1, "1@0 2@9"},
        {tags({{1, 3}, {2, 8}}), 0, 3, 1, "1@0 2@8"},
        {tags({{1, 0}, {2, 3}, {1, 6}, {2, 9}}), 3, 6, 1, "1@0 2@9"},  // bridges two spans
        {tags({{1, 0}, {2, 9}}), 2, 4, 1, "1@0 2@9"},                  // already covered
        {tags({{5, 0}, {6, 3}}), 3, 6, 1, "5@0 6@3 1@3 2@6"},          // other kinds stay apart
        {tags({{1, 0}, {2, 3}}), 5, 5, 1, "1@0 2@3"},                  // empty range: nothing
        {tags({{1, 0}, {2, 3}}), 6, 5, 1, "1@0 2@3"},
        // Alignments exclude one another.
        {tags({{19, 0}, {20, 10}}), 2, 8, 21, "19@0 20@2 21@2 22@8 19@8 20@10"},
        // Superscript and subscript too.
        {tags({{27, 0}, {28, 4}}), 2, 6, 25, "27@0 28@2 25@2 26@6"},
    };
    for (Case& c : cases) {
        add(c.before, c.start, c.end, c.kind);
        EXPECT_EQ(show(c.before), c.after) << c.kind << " " << c.start << "-" << c.end;
    }
}

TEST(FmtInfoListRangeEdits, ColoursOfDifferentValueDoNotJoin) {
    FmtInfoList list;
    list.Add(color_tag(7, 0, 65535, 0, 0));
    list.Add(color_tag(8, 4, 65535, 0, 0));
    add(list, 4, 8, 7, nullptr, 100, kRed);
    EXPECT_EQ(show(list), "7@0 8@8");
    // Blue starts exactly where red ends. The two spans share offset 8 but stay apart, with the
    // red end placed before the blue begin.
    add(list, 8, 10, 7, nullptr, 100, NoteColor{0, 0, 0, 65535});
    EXPECT_EQ(show(list), "7@0 8@8 7@8 8@10");
    EXPECT_EQ(list[2].color.blue, 65535);
    EXPECT_EQ(list[3].color.blue, 65535);  // an end carries its begin's colour
}

// Clearing cuts a span instead of dropping it: bold on 2-10 without 4-6 leaves 2-4 and 6-10. In
// the last case the italic span ends at 9, before the range does, so nothing is reopened, and the
// bold around it is left alone.
TEST(FmtInfoListRangeEdits, ClearRangeClosesAndReopensAroundTheRange) {
    struct Case {
        FmtInfoList before;
        int start, end, kind;
        std::string after;
    } cases[] = {
        {tags({{1, 2}, {2, 10}}), 4, 6, 1, "1@2 2@4 1@6 2@10"},
        {tags({{1, 4}, {2, 6}}), 4, 6, 1, ""},
        {tags({{1, 0}, {2, 4}}), 4, 6, 1, "1@0 2@4"},    // a span ending at start stays closed
        {tags({{1, 2}, {2, 10}}), 4, 6, 2, "1@2 2@10"},  // not a begin kind: nothing
        {tags({{1, 0}, {3, 1}, {4, 9}, {2, 10}}), 2, 20, 3, "1@0 3@1 4@2 2@10"},
    };
    for (Case& c : cases) {
        c.before.ClearRange(c.start, c.end, c.kind, false);
        EXPECT_EQ(show(c.before), c.after) << c.kind << " " << c.start << "-" << c.end;
    }
}

TEST(FmtInfoListRangeEdits, RemoveAllKeepsBullets) {
    FmtInfoList list = tags({{11, 0},
                             {13, 0},
                             {1, 1},
                             {3, 2},
                             {5, 2},
                             {9, 2},
                             {19, 2},
                             {25, 2},
                             {10, 6},
                             {20, 6},
                             {26, 6},
                             {6, 7},
                             {4, 8},
                             {2, 9},
                             {14, 10},
                             {12, 10}});
    list.Add(tag(31, 3, "", 150));
    list.Add(tag(32, 5, "", 150));
    list.Add(tag(33, 3, "", 20));
    list.Add(tag(34, 5, "", 20));
    // The four tags above were appended behind offset 10, so the list has to be put back in
    // ascending order before the range edit.
    list.Sort();
    // Kind 0 removes formatting over the range; the bullet list and line tags, 11 to 14, are the
    // ones that survive it.
    add(list, 0, 10, 0);
    EXPECT_EQ(show(list), "11@0 13@0 14@10 12@10");
}

TEST(FmtInfoListRangeEdits, FontsCarryBoldAndItalicInTheirStyleWords) {
    // An empty font removes the fonts of the range; their style words stay
    // as tags.
    FmtInfoList list;
    list.Add(tag(17, 0, "Sans Bold 12"));
    list.Add(tag(18, 10, "Sans Bold 12"));
    // Family and size go with the font, but its Bold would be lost too, so it comes back as a 1/2
    // pair over the same range.
    add(list, 0, 10, 17, "");
    EXPECT_EQ(show(list), "1@0 2@10");

    // Bold inside a font span goes into the font text.
    FmtInfoList plain;
    plain.Add(tag(17, 0, "Sans 12"));
    plain.Add(tag(18, 10, "Sans 12"));
    add(plain, 0, 10, 1);
    EXPECT_EQ(show(plain), "17@0[Sans Bold 12] 18@10[Sans Bold 12]");

    // A font over bold text takes the bold in.
    FmtInfoList bold = tags({{1, 2}, {2, 6}});
    // The font is cut at 2 and 6, where bold starts and ends, and the middle piece gets the word
    // Bold. The 1/2 tags disappear, so the bold checks below can only succeed by reading the font
    // text.
    add(bold, 0, 10, 17, "Serif 9");
    EXPECT_EQ(show(bold),
              "17@0[Serif 9] 18@2[Serif 9] 17@2[Serif Bold 9] 18@6[Serif Bold 9] "
              "17@6[Serif 9] 18@10[Serif 9]");
    EXPECT_TRUE(bold.IsRangeBold(3, 5));
    EXPECT_FALSE(bold.IsRangeBold(6, 8));
}

// A style word goes in front of the size, or at the end if there is none, and Bold comes before
// Italic whichever was set first. Adding a word that is already there changes nothing.
TEST(FmtInfoListRangeEdits, ApplyFontStyleEditsTheStyleWords) {
    struct Case {
        std::string font;
        int kind;
        bool add;
        std::string result;
    } cases[] = {
        {"Sans Italic 12", 1, true, "Sans Bold Italic 12"},
        {"Sans 12", 1, true, "Sans Bold 12"},
        {"Sans", 1, true, "Sans Bold"},
        {"Sans Bold 12", 3, true, "Sans Bold Italic 12"},
        {"Sans Bold 12", 1, false, "Sans 12"},
        {"Sans Bold Italic 12", 3, false, "Sans Bold 12"},
        {"Sans Bold 12", 1, true, "Sans Bold 12"},  // already there
        {"Noto Sans CJK 字体 10", 1, true, "Noto Sans CJK 字体 Bold 10"},
    };
    for (const Case& c : cases) {
        FmtInfoList list;
        list.Add(tag(17, 0, c.font));
        list.Add(tag(18, 8, c.font));
        list.ApplyFontStyle(0, 8, c.kind, c.add);
        // Stops the test on a wrong count, because the next lines index both tags. Begin and end
        // must carry the same new font text.
        ASSERT_EQ(list.GetCount(), 2) << c.font;
        EXPECT_EQ(list[0].font, c.result);
        EXPECT_EQ(list[1].font, c.result);
    }

    // A span reaching beyond the range is split at both ends.
    FmtInfoList wide;
    wide.Add(tag(17, 0, "Sans 12"));
    wide.Add(tag(18, 10, "Sans 12"));
    wide.ApplyFontStyle(3, 6, 1, true);
    EXPECT_EQ(show(wide),
              "17@0[Sans 12] 18@3[Sans 12] 17@3[Sans Bold 12] 18@6[Sans Bold 12] "
              "17@6[Sans 12] 18@10[Sans 12]");
}

TEST(FmtInfoListRangeEdits, SplitParamSpansNestsParameterSpans) {
    FmtInfoList list;
    list.Add(color_tag(7, 0, 65535, 0, 0));
    list.Add(tag(17, 5, "Mono 9"));
    list.Add(color_tag(8, 10, 65535, 0, 0));
    list.Add(tag(18, 15, "Mono 9"));
    // The colour covers 0-10 and the font 5-15, so they overlap without nesting. The font's begin
    // cuts the colour at 5 and the colour's end cuts the font at 10. That leaves colour alone on
    // 0-5, both on 5-10 and font alone on 10-15.
    list.SplitParamSpans();
    EXPECT_EQ(show(list),
              "7@0 8@5 7@5 17@5[Mono 9] 8@10 18@10[Mono 9] 17@10[Mono 9] 18@15[Mono 9]");
    EXPECT_EQ(list[2].color.red, 65535);  // the reopened span keeps its colour
}

TEST(FmtInfoListRangeEdits, NormalizeDropsWhatOpensOrClosesTwice) {
    FmtInfoList list;
    list.Add(color_tag(7, 0, 0, 0, 0));  // black: no colour
    list.Add(tag(1, 1));
    list.Add(tag(1, 2));  // bold already open
    list.Add(tag(2, 3));
    list.Add(tag(2, 4));  // bold already closed
    list.Add(color_tag(7, 5, 100, 0, 0));
    list.Add(color_tag(7, 6, 0, 100, 0));  // another colour while one is open
    list.Add(color_tag(8, 7, 0, 100, 0));
    list.Add(color_tag(8, 8, 0, 100, 0));  // no colour open any more
    list.Add(tag(18, 9));                  // no font open
    list.Add(tag(17, 9, "A 1"));
    list.Add(tag(17, 10, "A 1"));  // the same font again
    list.Add(tag(18, 11));
    // Of the thirteen tags six are dropped and one is added: the second colour begins at 6 while
    // the first is still open, so an end is put in before it. The font end at 11 closes its span
    // although it names no font.
    list.Normalize();
    EXPECT_EQ(show(list), "1@1 2@3 7@5 8@6 7@6 8@7 17@9[A 1] 18@11");
    EXPECT_EQ(list[3].color.red, 100);  // the inserted end closes the old colour
}

TEST(FmtInfoListRangeEdits, CopyRangeWritesTheStateAtStartAndClosesWhatIsOpen) {
    FmtInfoList list;
    list.Add(tag(11, 0));
    list.Add(tag(13, 0));
    list.Add(tag(1, 1));
    list.Add(tag(33, 1, "", 40));
    list.Add(color_tag(15, 2, 1, 2, 3));
    list.Add(tag(17, 3, "Sans 8"));
    list.Add(tag(2, 5));
    list.Add(tag(18, 7));
    list.Add(color_tag(16, 9, 1, 2, 3));
    list.Add(tag(34, 12, "", 40));
    list.Add(tag(14, 12));
    list.Add(tag(12, 12));

    FmtInfoList copy;
    // Offsets in the copy count from the range start: the bold end at 5 becomes 1 and the font end
    // at 7 becomes 3. The six formats open at 4 are written at 0, and those still open at 8 are
    // closed at 4, the length of the copy.
    EXPECT_EQ(list.CopyRange(copy, 4, 4), 5);
    EXPECT_EQ(show(copy),
              "1@0 11@0 13@0 17@0[Sans 8] 15@0 33@0[40] 2@1 18@3 14@4 12@4 16@4 34@4[40]");
    EXPECT_EQ(copy[4].color.green, 2);

    FmtInfoList from_start;
    EXPECT_EQ(list.CopyRange(from_start, 0, 3), 0);  // nothing is open before 0
    // Tags at the range's end are part of the copy (the font begin at 3).
    EXPECT_EQ(show(from_start),
              "11@0 13@0 1@1 33@1[40] 15@2 17@3[Sans 8] 2@3 14@3 12@3 18@3[Sans 8] 16@3 34@3[40]");

    // The arguments are a start and a length. The font begins at 3, inside 2-4, but was closed at
    // 7, so a range from 8 finds no trace of it.
    EXPECT_TRUE(list.RangeHasTag(17, 2, 2));
    EXPECT_FALSE(list.RangeHasTag(17, 8, 2));
    EXPECT_TRUE(list.RangeHasTag(15, 8, 2));  // the open background is written at 0
}

TEST(FmtInfoListRangeEdits, InsertListAppliesTheSpansOfTheOtherList) {
    FmtInfoList list = tags({{1, 0}, {2, 4}, {5, 6}, {6, 9}});
    FmtInfoList other = tags({{1, 0}, {2, 2}, {3, 1}, {4, 3}});
    other.Sort();
    // The tags behind the insertion point move by 3, so 5@6 becomes 5@9, and the inserted italic
    // on 1-3 lands on 5-7.
    list.InsertList(other, 4, 3);
    // The bold that ended at the insertion point grows over the inserted
    // positions, and the inserted bold joins it.
    EXPECT_EQ(show(list), "1@0 3@5 4@7 2@7 5@9 6@12");
}

// Random edits keep a well-formed list well-formed: offsets ascending, every
// begin with its matching end, and every tag inside the text.
TEST(FmtInfoListRangeEdits, RandomEditsKeepTheListWellFormed) {
    // Begin kinds only, and the draw below relies on there being 17 of them.
    constexpr int kKinds[] = {1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31, 33};
    static const NoteColor kColors[] = {{0, 65535, 0, 0}, {0, 0, 65535, 0}};
    static const char* const kFonts[] = {"Sans 10", "Serif Bold 12", "Mono Italic 9", ""};
    for (unsigned seed = 1; seed <= 200; ++seed) {
        std::mt19937 random(seed);
        // Gives 0 to n - 1, so n must be above zero; the calls add 1 to the length because it can
        // shrink to 0.
        auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
        FmtInfoList list;
        // The list does not hold the text, so its length is tracked here and has to be updated by
        // each operation that changes it. The seeds start with 12, 28, 44 or 60 characters.
        int length = 12 + static_cast<int>(seed % 4) * 16;  // small texts crowd the tags
        for (int step = 0; step < 150; ++step) {
            int a = pick(length + 1);
            int b = pick(length + 1);
            if (a > b) {
                std::swap(a, b);
            }
            int kind = kKinds[pick(17)];
            // Taken before the edit, so that a failure message shows the input as well as the
            // broken result.
            const std::string before = show(list);
            std::string trace;
            int op = pick(6);
            if (length > 150 && (op == 3 || op == 5)) {
                op = 4;  // keep the text small
            }
            switch (op) {
                case 0:
                case 1:
                    list.AddFormat(a, b, kind, kColors[pick(2)], kFonts[pick(4)],
                                   100 + pick(3) * 50);
                    trace = "add " + std::to_string(kind);
                    break;
                case 2:
                    list.ClearRange(a, b, kind, pick(2) == 0);
                    trace = "clear " + std::to_string(kind);
                    break;
                case 3: {
                    FmtInfoList piece;
                    list.CopyRange(piece, a, b - a);
                    // Drawn from the length before the insertion, since the piece goes into the
                    // old text.
                    int at = pick(length + 1);
                    list.InsertList(piece, at, b - a);
                    length += b - a;
                    trace = "copy to " + std::to_string(at);
                    break;
                }
                case 4:
                    list.OnTextDeleted(a, b - a);
                    length -= b - a;
                    trace = "delete";
                    break;
                case 5:
                    // At least one character is inserted, even when both positions are equal.
                    list.OnTextInserted(a, b - a + 1, nullptr, pick(2) == 0);
                    length += b - a + 1;
                    trace = "insert";
                    break;
            }
            trace = "seed " + std::to_string(seed) + " step " + std::to_string(step) + ": " +
                    trace + " " + std::to_string(a) + "-" + std::to_string(b) + " on\n" + before;
            for (int i = 0; i < list.GetCount(); ++i) {
                ASSERT_GE(list[i].offset, 0) << trace << "\ngives\n" << show(list);
                ASSERT_LE(list[i].offset, length) << trace << "\ngives\n" << show(list);
                if (i > 0) {
                    ASSERT_LE(list[i - 1].offset, list[i].offset) << trace << "\ngives\n"
                                                                  << show(list);
                }
                // FindMatchingEnd also fails when the same format opens again before its end, so
                // this catches doubled begins as well as missing ends.
                if (fmt_is_begin(list[i].kind)) {
                    ASSERT_GE(list.FindMatchingEnd(i), 0) << trace << "\ngives\n"
                                                          << show(list) << "\n(tag " << i << ")";
                }
            }
        }
    }
}
