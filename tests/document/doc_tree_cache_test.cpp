#include "document/doc_tree_cache.h"

#include <gtest/gtest.h>

#include <string>

#include "tree_test_support.h"

using treetest::build;
using treetest::idx;

TEST(DocTreeCache, CalcIDHashFollowsTheFormula) {
    struct Case {
        std::string text;
        uint64_t seed;
        uint64_t expected;
    } cases[] = {
        {"", 0, 0},
        {"", 1234, 1234},
        {"A", 0, 65},
        {"AB", 0, 65 * 53 + 66},
        {"\xff", 0, 255},                 // bytes count as 0..255
        {std::string("A\0B", 3), 0, 65},  // ends at the first NUL
        {"b", 97, 97 * 53 + 98},          // chained with a seed
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DocTreeCache::CalcIDHash(c.text, c.seed), c.expected) << c.text;
    }
    // Wraps modulo 2^64: compare with the same arithmetic in unsigned 64 bits.
    std::string long_id(40, 'z');
    uint64_t h = 0;
    for (unsigned char b : long_id) {
        h = h * 53u + b;
    }
    EXPECT_EQ(DocTreeCache::CalcIDHash(long_id, 0), h);
}

TEST(DocTreeCache, ChildSlotsOrderByParentThenPosition) {
    EXPECT_TRUE((ChildKey{"a", 5} < ChildKey{"b", 0}));
    EXPECT_TRUE((ChildKey{"a", -1} < ChildKey{"a", 0}));
    EXPECT_FALSE((ChildKey{"a", 1} < ChildKey{"a", 1}));
    EXPECT_TRUE((ChildKey{"", 9} < ChildKey{"A", 0}));      // the top level first
    EXPECT_TRUE((ChildKey{"a", 0} < ChildKey{"\xff", 0}));  // bytes unsigned
    EXPECT_EQ(DocTreeCache::MakeChildKey("p", 3), (ChildKey{"p", 3}));
}

TEST(DocTreeCache, SlotsAreSetOverwrittenAndRemoved) {
    DocTreeCache cache;
    cache.SetChildKey("P", 0, "X");
    cache.SetChildKey("P", 0, "Y");
    ASSERT_NE(cache.FindChildKey("P", 0), nullptr);
    EXPECT_EQ(*cache.FindChildKey("P", 0), "Y");
    EXPECT_EQ(cache.child_map.size(), 1u);
    cache.RemoveChildKey("P", 0);
    cache.RemoveChildKey("P", 7);  // absent: nothing
    EXPECT_EQ(cache.FindChildKey("P", 0), nullptr);
}

TEST(DocTreeCache, EmptyIdFindsNothingEvenWithAnEntry) {
    DocTreeCache cache;
    cache.id_map[""] = 3;
    EXPECT_EQ(cache.GetIdxFromID(""), -1);
    EXPECT_EQ(cache.GetIdxFromID("nope"), -1);
}

// "Ax" and "BC" have the same CalcIDHash; the indexes must still tell them
// apart, as an uploaded document can carry any IDs.
TEST(DocTreeCache, IdsWithEqualHashesStayApart) {
    ASSERT_EQ(DocTreeCache::CalcIDHash("Ax", 0), DocTreeCache::CalcIDHash("BC", 0));
    NoteDocument doc;
    build(doc, {{"Ax", "", 0}, {"BC", "", 1}, {"c1", "Ax", 0}, {"c2", "BC", 0}, {"c3", "BC", 1}});
    EXPECT_EQ(idx(doc, "Ax"), 0);
    EXPECT_EQ(idx(doc, "BC"), 1);
    EXPECT_EQ(doc.ChildCount("Ax"), 1);
    EXPECT_EQ(doc.ChildCount("BC"), 2);
    EXPECT_EQ(treetest::shape(doc), "Ax{c1} BC{c2 c3}");
    treetest::expect_consistent(doc);

    // Edits through one of them leave the other alone.
    ASSERT_TRUE(doc.DeleteNode("BC"));
    EXPECT_EQ(treetest::shape(doc), "Ax{c1}");
    EXPECT_GE(idx(doc, "Ax"), 0);
    treetest::expect_consistent(doc);
}
