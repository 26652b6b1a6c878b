/*
 * Drives UrlLib against local servers and checks both directions: which headers and body bytes a
 * request carries, and how replies and failures reach the caller. LocalHttpServer parses requests
 * with httplib and records them for inspection after the call, while RawReplyServer answers with
 * fixed bytes and keeps the raw request text, for cases httplib would hide or could not produce.
 * Two tests skip the network and look at the result of encode_request_body directly. A 503 comes
 * back as an ordinary reply; exceptions stand for requests that were refused or got no usable
 * answer.
 */
#include "cloud/url_lib.h"

#include <gtest/gtest.h>

#include "cloud/codec.h"
#include "core/json_text.h"
#include "core/utc_time.h"
#include "local_http_server.h"

namespace kelvo {
namespace {

using testing::LocalHttpServer;
using testing::RawReplyServer;

// The lambda copies status and body, so it can go on answering after this function has returned.
// It ignores the request, hence each one gets the same reply.
LocalHttpServer::Handler reply_with(int status, std::string body) {
    return [status, body](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(body, "text/plain");
    };
}

// Sends one request per row. An empty password still counts as given: "user" with "" becomes
// "user:", encoded as dXNlcjo=. A nullopt on either side leaves the header out.
TEST(UrlLib, AuthorizationOnlyWhenBothNameAndPasswordAreGiven) {
    struct Case {
        std::optional<std::string> username, password;
        std::string expected;  // empty: no header
    };
    const std::vector<Case> cases = {
        {"user", "pass", "Basic dXNlcjpwYXNz"},
        {"user", "", "Basic dXNlcjo="},
        {"user", std::nullopt, ""},
        {std::nullopt, "pass", ""},
        {std::nullopt, std::nullopt, ""},
    };
    LocalHttpServer server(reply_with(200, "{}"));
    UrlLib client(server.url());
    for (const auto& c : cases) {
        UrlOpenArgs args;
        args.url = "/applogin";
        args.username = c.username;
        args.password = c.password;
        client.open(args);
    }
    const auto requests = server.requests();
    // Stops the test when a request is missing, since the loop below indexes requests by case
    // number and would read past the end.
    ASSERT_EQ(requests.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(requests[i].has_header("Authorization"), !cases[i].expected.empty()) << i;
        // For rows without credentials this also relies on header() giving an empty string for an
        // absent name.
        EXPECT_EQ(requests[i].header("Authorization"), cases[i].expected) << i;
    }
}

// Basic credentials are readable on the wire: only over HTTPS or to this machine. Elsewhere
// nothing is sent (not even a name lookup), whichever call carries them.
TEST(UrlLib, CredentialsGoOnlyOverHttpsOrToThisMachine) {
    UrlOpenArgs args;
    args.url = "/applogin";
    args.username = "coach";
    args.password = "c0ach-pass";
    for (const char* base : {"http://stats.example.invalid", "http://10.1.2.3:8000",
                             "http://127.0.0.1.example.invalid", "http://[::1].example.invalid"}) {
        UrlLib client(base);
        EXPECT_THROW(client.open(args), InsecureCredentials) << base;
    }
    // Without credentials the same host passes the credential check and fails later, in transport,
    // because names under .invalid do not resolve. The short timeout bounds the wait.
    UrlOpenArgs anonymous = args;
    anonymous.username.reset();
    anonymous.password.reset();
    anonymous.timeout = 0.5;
    EXPECT_THROW(UrlLib("http://stats.example.invalid").open(anonymous), HttpTransportError);

    LocalHttpServer server(reply_with(200, "{}"));
    EXPECT_EQ(UrlLib(server.url()).open(args).code, 200);  // loopback
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(server.requests()[0].has_header("Authorization"));
}

TEST(UrlLib, MapBodyIsSortedAsciiJsonCompressedOnlyWhenShorter) {
    LocalHttpServer server(reply_with(200, "ok"));
    UrlLib client(server.url());

    UrlOpenArgs small;
    small.url = "/small";
    small.method = "POST";
    // The text "{}" has two bytes, and any compressed form would be longer, so it must go out
    // plain.
    small.data = Json::object();
    client.open(small);

    Json big = Json::object();
    // A run of 400 equal characters compresses well below its own length, which makes the client
    // choose compression. The key is set before "alpha" but has to come second in the body.
    big["zeta"] = std::string(400, 'z');
    big["alpha"] = "caf\xc3\xa9";
    UrlOpenArgs large;
    large.url = "/large";
    large.method = "POST";
    large.data = big;
    client.open(large);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, "{}");
    EXPECT_FALSE(requests[0].has_header("Content-Encoding"));
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");

    EXPECT_EQ(requests[1].header("Content-Encoding"), "gzip");
    EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
    // The test server inflates the body before the handler sees it.
    EXPECT_EQ(requests[1].body,
              "{\"alpha\": \"caf\\u00e9\", \"zeta\": \"" + std::string(400, 'z') + "\"}");
}

// The gzip flag only says that the body was compressed; the format is checked by its first byte
// and by a round trip through zlib_decompress. With "auto", 300 equal characters are enough to get
// compression.
TEST(UrlLib, CompressedBodyIsTheZlibStreamNotTheGzipFile) {
    const EncodedBody encoded = encode_request_body(Json{{"k", std::string(300, 'x')}}, "auto");
    ASSERT_TRUE(encoded.gzip);
    ASSERT_GE(encoded.body.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(encoded.body[0]), 0x78);  // zlib header, not 1f 8b
    EXPECT_EQ(zlib_decompress(encoded.body), "{\"k\": \"" + std::string(300, 'x') + "\"}");
}

// The expected text is built from stamp.serialize() with sorted keys, so the test follows the
// serialized layout instead of repeating it; the last check pins just the "utc" field. "never"
// keeps the body as readable text.
TEST(UrlLib, TimeValuesAreSentAsTheirSerializedMap) {
    const UtcTime stamp(1700000000.5);
    const EncodedBody encoded = encode_request_body(Json{{"user", 1}, {"stamp", stamp}}, "never");
    JsonTextStyle sorted;
    sorted.sort_keys = true;
    EXPECT_EQ(encoded.body,
              "{\"stamp\": " + json_text(stamp.serialize(), sorted) + ", \"user\": 1}");
    EXPECT_NE(encoded.body.find("\"utc\": 1700000000.5"), std::string::npos) << encoded.body;
}

// An empty string means no body: no Content-Type is sent, yet the POST still announces a length of
// 0. Other text goes out without JSON quotes and with the caller's content type.
TEST(UrlLib, EmptyTextIsNoBodyAndTextIsSentAsIs) {
    LocalHttpServer server(reply_with(200, "ok"));
    UrlLib client(server.url());
    UrlOpenArgs empty;
    empty.url = "/a";
    empty.method = "POST";
    empty.data = "";
    client.open(empty);
    UrlOpenArgs text;
    text.url = "/b";
    text.method = "POST";
    text.data = "plain";
    text.contenttype = "text/plain";
    client.open(text);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, "");
    EXPECT_FALSE(requests[0].has_header("Content-Type"));
    EXPECT_EQ(requests[0].header("Content-Length"), "0");
    EXPECT_EQ(requests[1].body, "plain");
    EXPECT_EQ(requests[1].header("Content-Type"), "text/plain");
}

TEST(UrlLib, MapBodyGoesOutOnGetToo) {
    // httplib ignores GET bodies, so this one looks at the bytes on the wire.
    RawReplyServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    UrlLib client(server.url());
    UrlOpenArgs args;
    args.url = "/kelvo3/devicedic";
    args.data = Json{{"mac32", "00112233"}};
    client.open(args);
    const auto received = server.received();
    ASSERT_EQ(received.size(), 1u);
    // A search backwards from position 0 can match only at the start, so this tests a prefix. The
    // method was left unset, which shows that GET is the default.
    EXPECT_EQ(received[0].rfind("GET /kelvo3/devicedic HTTP/1.1\r\n", 0), 0u) << received[0];
    EXPECT_NE(received[0].find("\r\nContent-Type: application/json\r\n"), std::string::npos);
    const std::string body = "{\"mac32\": \"00112233\"}";
    // The body is the last part of a request, so the tail of the received bytes is compared with
    // it.
    EXPECT_EQ(received[0].substr(received[0].size() - body.size()), body);
}

TEST(UrlLib, ReplyKeepsEveryStatusAndTheBodyThatIsNotJson) {
    LocalHttpServer server([](const httplib::Request& req, httplib::Response& res) {
        res.status = req.path == "/json" ? 200 : 503;
        // Both replies are labelled text/plain, so the JSON one has to be recognised by its text
        // and not by its content type.
        res.set_content(req.path == "/json" ? "{\"stamp\": 12.5}" : "<html>busy</html>",
                        "text/plain");
    });
    UrlLib client(server.url());
    UrlOpenArgs args;
    args.url = "/json";
    const UrlReply good = client.open(args);
    EXPECT_EQ(good.code, 200);
    EXPECT_EQ(good.json["stamp"], 12.5);
    args.url = "/html";
    const UrlReply bad = client.open(args);
    EXPECT_EQ(bad.code, 503);
    // Text that does not parse leaves json null instead of raising; the caller still finds the raw
    // reply in content and msg.
    EXPECT_TRUE(bad.json.is_null());
    EXPECT_EQ(bad.content, "<html>busy</html>");
    EXPECT_EQ(bad.msg, "<html>busy</html>");
}

TEST(UrlLib, TransportFailuresRaise) {
    UrlLib refused(testing::refused_url());
    UrlOpenArgs args;
    args.url = "/kelvosync/checkserver";
    args.timeout = 2;
    EXPECT_THROW(refused.open(args), HttpTransportError);

    // A body cut short of its announced length.
    RawReplyServer truncated("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"stamp\": 1");
    // The server sends 11 of the 100 announced bytes. The partial text must not come back as a
    // short reply.
    UrlLib cut(truncated.url());
    EXPECT_THROW(cut.open(args), HttpTransportError);

    // A reply that is not HTTP at all.
    RawReplyServer garbage("\x01\x02 not http\r\n\r\n");
    UrlLib broken(garbage.url());
    EXPECT_THROW(broken.open(args), HttpTransportError);
}

TEST(UrlLib, SilentServerTimesOut) {
    // Declared before the server so that it outlives it, as the handler reads it by reference. The
    // handler waits at most 200 times 10 ms, about 2 seconds, far beyond the timeout of 0.2.
    std::atomic<bool> release{false};
    LocalHttpServer server([&](const httplib::Request&, httplib::Response& res) {
        for (int i = 0; i < 200 && !release; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        res.set_content("late", "text/plain");
    });
    UrlLib client(server.url());
    UrlOpenArgs args;
    args.url = "/slow";
    args.timeout = 0.2;
    EXPECT_THROW(client.open(args), HttpTransportError);
    // Lets the handler leave its loop at the next 10 ms check instead of running for the full two
    // seconds.
    release = true;
}

TEST(UrlLib, OnlyHttpAndHttpsAddresses) {
    // Built without a base, so the address in args.url stands alone. A file address must raise the
    // transport error and not open a local file.
    UrlLib client;
    UrlOpenArgs args;
    args.url = "file:///etc/passwd";
    EXPECT_THROW(client.open(args), HttpTransportError);
}

}  // namespace
}  // namespace kelvo
