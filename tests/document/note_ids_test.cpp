#include "document/note_ids.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "document/note_document.h"

TEST(NoteIds, HaveTheStoredForm) {
    bool saw_x_or_y = false;
    for (int i = 0; i < 2000; ++i) {
        const std::string id = NoteDocument::GenerateID();
        ASSERT_EQ(id.size(), 22u) << id;
        for (char c : id) {
            ASSERT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
                << id;
        }
        // 128 bits in 22 base64 digits leave the last digit 4 zero bits.
        ASSERT_NE(std::string("AQgw").find(id.back()), std::string::npos) << id;
        saw_x_or_y = saw_x_or_y || id.find_first_of("xy") != std::string::npos;
    }
    EXPECT_TRUE(saw_x_or_y);  // "+" and "/" were written as "x" and "y"
}

// Many IDs within the same second (and after the C library's generator is
// reseeded, as the encrypted format does on every save) all differ.
TEST(NoteIds, DifferWithinOneSecond) {
    std::set<std::string> ids;
    for (int i = 0; i < 20000; ++i) {
        if (i % 1000 == 0) {
            srand(42);
        }
        ids.insert(generate_note_id());
    }
    EXPECT_EQ(ids.size(), 20000u);
}
