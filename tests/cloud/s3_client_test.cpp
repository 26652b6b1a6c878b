/*
 * Drives managed uploads and S3Client against local servers and checks what reaches them. FaultyS3
 * picks its answer by method and query parameters, with switches that a test sets before it
 * uploads. S3ClientTest points KELVOSYNC_S3_ENDPOINT at that server, so upload() lands there and
 * the recorded calls show whether the object was completed, aborted or tried again. The S3Address
 * tests look at the URL, host and path built for a bucket and key, and at the regions the
 * constructor accepts.
 */
#include "cloud/s3_client.h"

#include <gtest/gtest.h>

#include "cloud/s3_transfer.h"
#include "local_http_server.h"
#include "s3_peers.h"

namespace kelvo {
namespace {

using testing::LocalHttpServer;

// The access key element is planted so that a test can check that it does not turn up in the
// error's text.
std::string error_xml(const std::string& code, const std::string& message) {
    return "<?xml version=\"1.0\"?><Error><Code>" + code + "</Code><Message>" + message +
           "</Message><AWSAccessKeyId>AKIA-SHOULD-NOT-SHOW</AWSAccessKeyId></Error>";
}

// A stand-in S3 for faults that the real peers do not stage.
class FaultyS3 {
  public:
    // The switches are atomic because the test sets them while the handler reads them on server
    // threads. Parts count from 1, so 0 fails none.
    std::atomic<int> failing_part{0};
    std::atomic<bool> complete_fails{false};
    std::atomic<int> busy_answers{0};

    // Declared after the switches and so destroyed before them: the server thread has ended by the
    // time they go.
    LocalHttpServer server{[this](const httplib::Request& req, httplib::Response& res) {
        // Tested first, so a request of any kind uses up one busy answer.
        if (busy_answers > 0) {
            --busy_answers;
            res.status = 503;
            res.set_content(error_xml("SlowDown", "Please reduce your request rate."),
                            "application/xml");
        } else if (req.method == "POST" && req.has_param("uploads")) {
            res.set_content(
                "<InitiateMultipartUploadResult><UploadId>u-1</UploadId></"
                "InitiateMultipartUploadResult>",
                "application/xml");
        } else if (req.method == "PUT" && req.has_param("partNumber")) {
            if (std::stoi(req.get_param_value("partNumber")) == failing_part) {
                res.status = 403;
                res.set_content(error_xml("AccessDenied", "Access Denied"), "application/xml");
            } else {
                res.set_header("ETag", "\"etag-" + req.get_param_value("partNumber") + "\"");
            }
        } else if (req.method == "POST" && req.has_param("uploadId")) {
            // Either way the status stays 200, so a failed completion can be told only from the
            // body.
            res.set_content(complete_fails
                                ? error_xml("InternalError", "We encountered an internal error.")
                                : "<CompleteMultipartUploadResult/>",
                            "application/xml");
        } else if (req.method == "DELETE") {
            res.status = 204;
        } else {
            res.set_header("ETag", "\"single\"");
        }
    }};

    // One "METHOD path" string per request in order of arrival, such as "DELETE
    // /b/k?uploadId=u-1".
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests()) out.push_back(r.method + " " + r.path);
        return out;
    }
};

class S3ClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Set before upload() creates its client. env_ is declared after s3_, so it is destroyed
        // while the server still exists.
        env_ = std::make_unique<testing::ScopedEnv>("KELVOSYNC_S3_ENDPOINT", s3_.server.url());
    }
    void upload(std::size_t size) {
        const S3Client client("key", "secret", "us-west-2");
        const std::string bytes(size, 'x');
        managed_upload(client, "b", "k", bytes, {}, transfer_config());
    }
    FaultyS3 s3_;
    std::unique_ptr<testing::ScopedEnv> env_;
};

TEST_F(S3ClientTest, FailedPartAbortsTheUploadAndRaisesItsError) {
    s3_.failing_part = 2;
    try {
        // Two full parts and one byte make three parts, so the refused one has a neighbour on each
        // side.
        upload(kMinUploadPartSize * 2 + 1);
        FAIL() << "no error";
    } catch (const S3Error& error) {
        EXPECT_EQ(error.code, "AccessDenied");
        EXPECT_EQ(std::string(error.what()).find("AKIA-SHOULD-NOT-SHOW"), std::string::npos);
    }
    // Aborted once and never completed. A part that was on the wire when the abort went out
    // may reach the server after it, so the order of arrival is not checked.
    const auto calls = s3_.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "DELETE /b/k?uploadId=u-1"), 1);
    // The one POST is the request that creates the upload; a completion would be a second.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& c) { return c.rfind("POST", 0) == 0; }),
              1);
}

TEST_F(S3ClientTest, ErrorInsideACompletionAnswerIsAFailure) {
    s3_.complete_fails = true;
    EXPECT_THROW(upload(kMinUploadPartSize + 10), S3Error);
    // Completion needs the ETags of both parts, so they are through by then and the abort is the
    // last request.
    EXPECT_EQ(s3_.calls().back(), "DELETE /b/k?uploadId=u-1");
}

TEST_F(S3ClientTest, PartsAreNumberedAndCompletedInOrder) {
    upload(kMinUploadPartSize * 3 + 1);
    const auto requests = s3_.server.requests();
    ASSERT_EQ(requests.size(), 6u);  // create, 4 parts, complete
    // Parts may arrive in any order, so numbering and order are checked in the completion body,
    // which can be sent only after the last part's ETag is known.
    const std::string completion = requests.back().body;
    for (int part = 1; part <= 4; ++part) {
        const std::string entry = "<Part><ETag>\"etag-" + std::to_string(part) +
                                  "\"</ETag><PartNumber>" + std::to_string(part) +
                                  "</PartNumber></Part>";
        EXPECT_NE(completion.find(entry), std::string::npos) << completion;
    }
    EXPECT_LT(completion.find("etag-1"), completion.find("etag-4"));
}

TEST_F(S3ClientTest, BusyServiceIsTriedAgainThenReported) {
    s3_.busy_answers = 1;
    upload(100);  // one busy answer, then the object is stored
    EXPECT_EQ(s3_.calls().size(), 2u);
    // Three busy answers must outlast the client's attempts: a fourth attempt would store the
    // object and no error would come.
    s3_.busy_answers = 3;
    try {
        upload(100);
        FAIL() << "no error";
    } catch (const S3Error& error) {
        EXPECT_EQ(error.status, 503);
        EXPECT_EQ(error.code, "SlowDown");
    }
}

TEST(S3Address, RegionalEndpointWhenNoOverride) {
    testing::ScopedEnv none("KELVOSYNC_S3_ENDPOINT", "");
    const S3Client client("k", "s", "eu-west-1");
    const S3Address virtual_host = client.address("kelvo-dumps", "2024/a b.json");
    EXPECT_EQ(virtual_host.url, "https://kelvo-dumps.s3.eu-west-1.amazonaws.com/2024/a%20b.json");
    EXPECT_EQ(virtual_host.host, "kelvo-dumps.s3.eu-west-1.amazonaws.com");
    // Dotted names do not match the wildcard certificate: path style.
    EXPECT_EQ(client.address("kelvo.dumps", "k").url,
              "https://s3.eu-west-1.amazonaws.com/kelvo.dumps/k");
    // The client made above now gives other addresses, so the override is read at each address()
    // call, not at construction. The slash at its end must not be doubled before the bucket.
    testing::ScopedEnv custom("KELVOSYNC_S3_ENDPOINT", "http://127.0.0.1:9000/s3/");
    const S3Address path_style = client.address("kelvo-dumps", "k");
    EXPECT_EQ(path_style.url, "http://127.0.0.1:9000/s3/kelvo-dumps/k");
    EXPECT_EQ(path_style.host, "127.0.0.1:9000");
    // The path keeps the endpoint's own "/s3" prefix, while the host keeps the port.
    EXPECT_EQ(path_style.path, "/s3/kelvo-dumps/k");
}

// The region arrives from the server and becomes part of the host name.
TEST(S3Address, OnlyRegionNamesReachTheHostName) {
    for (const char* region : {"us-west-2", "eu-central-1", "cn-north-1"})
        EXPECT_EQ(S3Client("k", "s", region).region(), region);
    EXPECT_EQ(S3Client("k", "s", "").region(), kDefaultS3Region);
    // Each breaks the form of a region name. Within a URL, "/" or "?" would end the host early,
    // "@" would turn what precedes it into user information, and CR LF would start another header
    // line.
    for (const char* region : {"evil.example/x?", "us-west-2.evil.example", "EU-WEST-1", "a b",
                               "us-west-2\r\nHost: x", "eu_west_1", "..", "@evil"})
        EXPECT_THROW(S3Client("k", "s", region), std::invalid_argument) << region;
}

// "." and ".." in a key are part of the object's name: the path goes out as signed.
TEST(S3Address, KeysWithDotSegmentsGoOutAsSigned) {
    // The raw server keeps the request bytes as received, so the request line can be compared
    // without a library having parsed the path.
    testing::RawReplyServer server("HTTP/1.1 200 OK\r\nETag: \"e\"\r\nContent-Length: 0\r\n\r\n");
    testing::ScopedEnv endpoint("KELVOSYNC_S3_ENDPOINT", server.url());
    const S3Client client("k", "s", "us-west-2");
    HttpSession session;
    const std::string key = "dumps/./a/../b.json";
    client.put_object(session, "kelvo-dumps", key, "{}", {});
    ASSERT_EQ(server.received().size(), 1u);
    const std::string sent = server.received()[0];
    // The text before the first CR LF is the request line. A client that resolved dot segments
    // would send "/kelvo-dumps/dumps/b.json", which no longer matches the signed path.
    EXPECT_EQ(sent.substr(0, sent.find("\r\n")), "PUT /kelvo-dumps/dumps/./a/../b.json HTTP/1.1");
    EXPECT_EQ(client.address("kelvo-dumps", key).path, "/kelvo-dumps/dumps/./a/../b.json")
        << "the path signed";
}

}  // namespace
}  // namespace kelvo
