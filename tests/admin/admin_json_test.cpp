/*
 * Checks the JSON that the admin program sends and reads. Request bodies are compared as exact
 * text, so spacing, member order and escaping all count. The reading tests feed in partial,
 * mistyped and broken replies, and separate a readable reply with odd values, which gets defaults,
 * from an unreadable one, which fails and leaves the caller's list unchanged.
 */
#include "admin/admin_json.h"

#include <gtest/gtest.h>

namespace {

TEST(AdminJson, RequestBodiesAreCompactWithMembersInOrder) {
    AdminDocumentInfo document;
    // The quotes in the name make the expected body show escaping.
    document.name = "a \"b\".qbd";
    document.uid = "u";
    document.title = "T";
    document.modified = "2024.01.02 03:04:05";
    struct Case {
        std::string got;
        const char* expected;
    };
    const Case cases[] = {
        {make_login_body("admin", "n", "a"),
         R"({"user":"admin","nonce":"n","auth":"a","protocol":"2"})"},
        {make_create_user_body("bob", "h"), R"({"user":"bob","hash":"h"})"},
        {make_set_password_body(-7, "h"), R"({"id":-7,"hash":"h"})"},
        {make_id_body(2147483647), R"({"id":2147483647})"},
        {make_create_document_body(document),
         R"({"name":"a \"b\".qbd","uid":"u","title":"T","modified":"2024.01.02 03:04:05"})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.expected);
    }
}

TEST(AdminJson, ListsTakeWhatIsThereAndDefaultTheRest) {
    std::vector<AdminDocumentInfo> documents(3);
    ASSERT_TRUE(
        parse_document_list(R"({"documents":[{"id":4,"name":"n","uid":"u","title":"t","size":12},)"
                            R"({"id":5,"modified":"m","size":4294967296}, 17]})",
                            documents));
    ASSERT_EQ(documents.size(), 3u);
    EXPECT_EQ(documents[0].id, 4);
    EXPECT_EQ(documents[0].name, "n");
    EXPECT_EQ(documents[0].uid, "u");
    EXPECT_EQ(documents[0].title, "t");
    EXPECT_EQ(documents[0].size, 12);
    EXPECT_EQ(documents[0].modified, "");  // absent
    EXPECT_EQ(documents[1].modified, "m");
    // 4294967296 is 2 to the power 32; it must give -1 and not wrap round to 0.
    EXPECT_EQ(documents[1].size, -1);  // beyond 32 bits
    // The bare 17 still takes a place in the list, so the size is 3 and this entry holds defaults.
    EXPECT_EQ(documents[2].id, -1);    // not an object

    std::vector<AdminUserInfo> users(2);
    ASSERT_TRUE(parse_user_list(R"({"users":[]})", users));
    EXPECT_TRUE(users.empty());
    // Puts an entry back, so the next check shows that a "users" member of the wrong type empties
    // the list and still counts as success.
    users.resize(1);
    ASSERT_TRUE(parse_user_list(R"({"users":{"id":1}})", users));  // not an array
    EXPECT_TRUE(users.empty());
    ASSERT_TRUE(parse_user_list(R"({"users":[{"id":3,"name":"x","traffic":8589934592}]})", users));
    ASSERT_EQ(users.size(), 1u);
    // 8589934592 is 2 to the power 33, so traffic has to be held in 64 bits, unlike a document's
    // size.
    EXPECT_EQ(users[0].traffic, 8589934592);
    EXPECT_EQ(users[0].quota, -1);
}

TEST(AdminJson, BadBodiesLeaveTheListAlone) {
    // A parser that recursed once per bracket could run out of stack on this depth; the expected
    // result is a plain false.
    const std::string deep(200000, '[');
    // "null x" has text after a complete value, and the byte 0xff never occurs in valid UTF-8.
    for (const std::string& body : {std::string(""), std::string("{"), std::string("null x"),
                                    std::string("{\"users\":[\"\xff\"]}"), deep}) {
        std::vector<AdminUserInfo> users(2);
        EXPECT_FALSE(parse_user_list(body, users)) << body.substr(0, 20);
        EXPECT_EQ(users.size(), 2u);
        std::vector<AdminDocumentInfo> documents(1);
        EXPECT_FALSE(parse_document_list(body, documents));
        EXPECT_EQ(documents.size(), 1u);
    }
}

TEST(AdminJson, ReplyIdMustBeA32BitInteger) {
    // 2147483648 is one above the largest 32-bit integer. A genuine -1 reads the same as a
    // failure.
    const std::pair<const char*, int> cases[] = {
        {R"({"id":7})", 7},
        {R"({"id":-1})", -1},
        {R"({"id":"7"})", -1},
        {R"({"id":2147483648})", -1},
        {R"({"id":7.5})", -1},
        {R"([7])", -1},
        {"", -1},
    };
    for (const auto& [body, id] : cases) {
        EXPECT_EQ(parse_reply_id(body), id) << body;
    }
}

}  // namespace
