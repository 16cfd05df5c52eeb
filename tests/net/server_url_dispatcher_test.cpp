/*
 * Checks how a path and a method lead to a handler, and what is logged when they lead to none. The
 * handlers do nothing and are never called: Dispatch returns a function pointer, and the tests
 * compare it with the one entered by AddRoute. Each test fills its own dispatcher first, so no
 * route carries over to the next.
 */
#include "net/server_url_dispatcher.h"

#include <gtest/gtest.h>

#include "net_test_support.h"

namespace {

void note(xSSLSocket&, xHttpRequest&, xHttpResponse&) {}
void attachment(xSSLSocket&, xHttpRequest&, xHttpResponse&) {}
void upload(xSSLSocket&, xHttpRequest&, xHttpResponse&) {}
void login(xSSLSocket&, xHttpRequest&, xHttpResponse&) {}
void list(xSSLSocket&, xHttpRequest&, xHttpResponse&) {}

TEST(xServerUrlDispatcher, FindsTheLongestRouteByWholeSegments) {
    xServerUrlDispatcher dispatcher;
    dispatcher.AddRoute(note, "/document/note", kHttpPost);
    dispatcher.AddRoute(attachment, "/document/note/attachment", kHttpPost);
    dispatcher.AddRoute(upload, "/document/upload", kHttpPut);
    dispatcher.AddRoute(login, "/login", kHttpPost);
    dispatcher.AddRoute(list, "/document/list", kHttpGet);

    // "/document/note/attachment/x" fits two routes and the longer one wins;
    // "/document/note/other" has only "/document/note" to fall back on. What remains after the
    // route may span several segments, as in "/document/upload/a/b".
    const struct {
        const char* path;
        int method;
        RequestHandler expected;
    } cases[] = {
        {"/document/note", kHttpPost, note},
        {"/document/note/attachment/x", kHttpPost, attachment},
        {"/document/note/other", kHttpPost, note},
        {"/document/upload/0123456789abcdef", kHttpPut, upload},
        {"/document/upload/a/b", kHttpPut, upload},
        {"/document/notes", kHttpPost, nullptr},  // not a whole segment
        {"/login/", kHttpPost, nullptr},          // a trailing "/" goes with the segment
        {"/document/list?all=1", kHttpGet, nullptr},
        {"/document/upload/x", kHttpPost, nullptr},  // wrong method: no search further up
        {"/Login", kHttpPost, nullptr},
        {"login", kHttpPost, nullptr},
        {"/", kHttpPost, nullptr},
        {"", kHttpPost, nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dispatcher.Dispatch(c.path, c.method), c.expected) << c.path;
    }
}

TEST(xServerUrlDispatcher, LogsWhyARouteIsNotFound) {
    qbtest::LogCapture log;
    xServerUrlDispatcher dispatcher;
    dispatcher.AddRoute(upload, "/document/upload", kHttpPut);
    dispatcher.AddRoute(login, "/login", kHttpPost);

    EXPECT_EQ(dispatcher.Dispatch("/document/upload/7", kHttpPost), nullptr);
    // Methods are logged as numbers, the request's first and the route's second: here POST is 2
    // and PUT is 1.
    EXPECT_TRUE(log.Contains(
        "Dispatcher: method type doesn't match (request=/document/upload/7, method=2 -> "
        "route=/document/upload, method=1)!\r\n"));
    EXPECT_EQ(dispatcher.Dispatch("/login/", kHttpPost), nullptr);
    EXPECT_TRUE(log.Contains("Dispatcher: method /login/ doesn't exist!\r\n"));
    // The captured text accumulates, so silence is shown by comparing it with a copy taken just
    // before the call.
    const std::string before = log.Text();
    EXPECT_EQ(dispatcher.Dispatch("", kHttpPost), nullptr);
    EXPECT_EQ(log.Text(), before);  // an empty path logs nothing

    // A route entered again takes the new handler and method.
    dispatcher.AddRoute(list, "/login", kHttpGet);
    EXPECT_EQ(dispatcher.Dispatch("/login", kHttpGet), list);
    // POST found this route before; the second entry replaced it, so the old method no longer
    // matches.
    EXPECT_EQ(dispatcher.Dispatch("/login", kHttpPost), nullptr);
}

}  // namespace
