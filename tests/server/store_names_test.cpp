/*
 * Pins the naming rules of the document store: a temporary path ends in a name that the base-name
 * check accepts, a stored name is 16 lower-case hex digits with an optional short extension, and
 * that extension comes from the document's name.
 */
#include "server/store_names.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

TEST(MakeTempFilePath, GivesFreshHexNamesInTheFolder) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string path = make_temp_file_path("/store/temp");
        // The folder and its slash take 12 characters, so a path is 12 + 16 = 28 long and
        // substr(12) leaves the bare name.
        ASSERT_EQ(path.size(), std::string("/store/temp/").size() + 16);
        EXPECT_EQ(path.rfind("/store/temp/", 0), 0u);
        EXPECT_TRUE(is_store_base_name(path.substr(12))) << path;
        seen.insert(path);
    }
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_EQ(make_temp_file_path("/store/temp/").substr(0, 12), "/store/temp/");
}

// An extension has one to ten letters or digits of either case; the eleventh character in
// "a1b2c3d4e5f" tips it over.
TEST(StoredFileNames, AcceptOnlyTheFormTheServerWrites) {
    struct Case {
        const char* file;
        bool valid;
    } cases[] = {
        {"0123456789abcdef", true},
        {"0123456789abcdef.qbd", true},
        {"0123456789abcdef.QBDB", true},
        {"0123456789abcdef.a1b2c3d4e5", true},
        {"0123456789abcdef.a1b2c3d4e5f", false},
        {"0123456789abcdef.", false},
        {"0123456789abcdef.q-d", false},
        {"0123456789abcdef.qbd/x", false},
        {"0123456789ABCDEF.qbd", false},
        {"0123456789abcde.qbd", false},
        {"0123456789abcdef0.qbd", false},
        {"../0123456789abcdef", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_stored_file_name(c.file), c.valid) << c.file;
    }
}

// Both slash kinds end a folder, so the dot in "dir.x" does not count. An unfit extension gives
// "", not a shortened one.
TEST(StoredFileNames, ExtensionComesFromLastComponentOfDocumentName) {
    struct Case {
        const char* name;
        const char* extension;
    } cases[] = {
        {"notes.qbdb", ".qbdb"}, {"a.b.qbz", ".qbz"},
        {"dir.x/notes", ""},     {"dir\\n.qbd", ".qbd"},
        {"dir.x\\notes", ""},    {"notes.", ""},
        {"notes.q b", ""},       {"n.0123456789", ".0123456789"},
        {"n.01234567890", ""},   {"", ""},
        {".hidden", ".hidden"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stored_file_extension(c.name), c.extension) << c.name;
    }
}

}  // namespace
