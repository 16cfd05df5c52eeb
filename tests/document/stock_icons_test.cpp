/*
 * Pins the icon table behind StockIcons::Instance() from two sides. The first test fixes the
 * hundred names, their order and the answers for lookups that miss. The second decodes the image
 * at each index with GdkPixbuf, checks its size, and then checks that no two pictures are the
 * same. Both go through the integer index, which ties a name to its image.
 */
#include "document/stock_icons.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

TEST(StockIcons, NamesAndIndexesAreFixedByTheSortedNames) {
    // The order is plain byte order, in which the underscore (95) sorts below the lower-case
    // letters: go_up stands before group because 95 is less than 'r' (114). A name added in the
    // middle moves the index of those behind it.
    static const char* const kNames[] = {
        "asterisk",     "basket",        "bell",        "binoculars",    "blank",
        "blog",         "bomb",          "book_open",   "bookmark",      "briefcase",
        "bug",          "bullet_black",  "bullet_blue", "bullet_green",  "bullet_orange",
        "bullet_pink",  "bullet_purple", "bullet_red",  "bullet_white",  "bullet_yellow",
        "cake",         "cancel",        "car",         "cards",         "cart",
        "chart_bar",    "chart_pie",     "clip",        "clock",         "clock_red",
        "coins",        "comments",      "compress",    "computer",      "cross",
        "date",         "edit",          "error",       "exclamation",   "eye",
        "film",         "flag_blue",     "flag_green",  "flag_orange",   "flag_pink",
        "flag_purple",  "flag_red",      "flag_yellow", "folder",        "go_down",
        "go_next",      "go_previous",   "go_up",       "group",         "heart",
        "help",         "hourglass",     "house",       "images",        "key",
        "lightbulb",    "lightning",     "link",        "lock",          "lorry",
        "money_dollar", "money_euro",    "money_pound", "money_yen",     "music",
        "new_dir",      "painbrush",     "paintcan",    "palette",       "paste",
        "pencil",       "picture",       "printer",     "rainbow",       "recycle",
        "rosette",      "star",          "star_yellow", "status_online", "sun",
        "tag_markup",   "thumb_down",    "thumb_up",    "tick",          "tux",
        "user",         "user_edit",     "user_female", "user_gray",     "user_green",
        "user_orange",  "user_suit",     "wand",        "wrench",        "zoom",
    };
    const StockIcons& icons = StockIcons::Instance();
    ASSERT_EQ(icons.GetCount(), 100);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(icons.GetName(i), kNames[i]);
        EXPECT_EQ(icons.GetIndex(kNames[i]), i);
    }
    EXPECT_EQ(icons.GetIndex("folder"), 48);
    EXPECT_EQ(icons.GetName(100), "");
    EXPECT_EQ(icons.GetName(-1), "");
    EXPECT_EQ(icons.GetImage(100), nullptr);
    EXPECT_EQ(icons.GetImage(-1), nullptr);
    // Lookup is exact, so case and trailing spaces count. "zzz" sorts behind "zoom" and covers a
    // search that runs off the end of the table.
    for (const char* name : {"Folder", "", "folder ", "zzz"}) {
        EXPECT_EQ(icons.GetIndex(name), -1);
    }
    EXPECT_EQ(icons.GetIndex(nullptr), -1);
}

TEST(StockIcons, EveryImageIsA16By16Xpm) {
    const StockIcons& icons = StockIcons::Instance();
    for (int i = 0; i < icons.GetCount(); ++i) {
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_xpm_data(icons.GetImage(i));
        // A null pixbuf ends the test here, so the getters below and the second loop can rely on
        // images that decode.
        ASSERT_NE(pixbuf, nullptr) << icons.GetName(i);
        EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 16);
        EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), 16);
        g_object_unref(pixbuf);
    }
    // Every name has a picture of its own.
    std::set<std::string> pictures;
    for (int i = 0; i < icons.GetCount(); ++i) {
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_xpm_data(icons.GetImage(i));
        // The string copies the pixels before the pixbuf is released. The explicit length matters
        // because pixel data may hold zero bytes, which would cut a C string short.
        pictures.insert(std::string(reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(pixbuf)),
                                    gdk_pixbuf_get_byte_length(pixbuf)));
        g_object_unref(pixbuf);
    }
    EXPECT_EQ(pictures.size(), 100u);
}
