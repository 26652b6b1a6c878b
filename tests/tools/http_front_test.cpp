/*
 * Checks how a raw HTTP request head is rewritten before it is passed on. A GET that carries a
 * body becomes a POST with its real method in X-Kelvo-Method, and an accepted head gets its
 * untouched target in X-Kelvo-Target. Headers of those names sent by the client are removed, so
 * that the marks left are the rewriter's own. Malformed heads make the function return false.
 */
#include "http_front.h"

#include <gtest/gtest.h>

using kelvo::sim::rewrite_request_head;

TEST(HttpFront, GetWithBodyBecomesMarkedPost) {
    std::string out;
    ASSERT_TRUE(rewrite_request_head(
        "GET /kelvo/devicedic HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\n\r\n", out));
    EXPECT_EQ(
        out,
        "POST /kelvo/devicedic HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\nX-Kelvo-Method: GET\r\n"
        "X-Kelvo-Target: /kelvo/devicedic\r\n\r\n");
}

TEST(HttpFront, HeadsAreRewrittenAsExpected) {
    struct Case {
        const char* head;
        const char* expected;  // nullptr: rejected
    };
    // The marks come after the headers that were kept, and a renamed header stays in its place, so
    // the expected texts fix the order as well.
    const Case cases[] = {
        // A GET without a body stays a GET.
        {"GET /time/stamp HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
         "GET /time/stamp HTTP/1.1\r\nContent-Length: 0\r\nX-Kelvo-Target: /time/stamp\r\n\r\n"},
        // Content-Encoding is handed on under another name; the raw target is kept.
        {"PUT /b/a%20b?x=1 HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: 3\r\n\r\n",
         "PUT /b/a%20b?x=1 HTTP/1.1\r\nX-Kelvo-Content-Encoding: gzip\r\nContent-Length: 3\r\n"
         "X-Kelvo-Target: /b/a%20b?x=1\r\n\r\n"},
        // Forged marks are dropped.
        {"POST /x HTTP/1.1\r\nX-Kelvo-Method: GET\r\nx-kelvo-target: /evil\r\n\r\n",
         "POST /x HTTP/1.1\r\nX-Kelvo-Target: /x\r\n\r\n"},
        // A chunked GET body counts as a body.
        {"GET /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
         "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\nX-Kelvo-Method: GET\r\nX-Kelvo-Target: "
         "/x\r\n\r\n"},
        {"GARBAGE\r\n\r\n", nullptr},
        {"GET /x FTP/1.0\r\n\r\n", nullptr},
        {"GET /x HTTP/1.1\r\nno colon here\r\n\r\n", nullptr},
        {"GET /x HTTP/1.1\r\nContent-Length: -5\r\n\r\n", nullptr},
    };
    for (const auto& c : cases) {
        std::string out;
        bool ok = rewrite_request_head(c.head, out);
        // For a rejected head only the return value counts; what is left in out is not looked at.
        if (!c.expected) {
            EXPECT_FALSE(ok) << c.head;
        } else {
            EXPECT_TRUE(ok) << c.head;
            EXPECT_EQ(out, c.expected);
        }
    }
}
