#include "sigv4.h"

#include <gtest/gtest.h>

#include <map>

using namespace kelvo::sim;

namespace {

// AWS's published S3 examples: access key AKIAIOSFODNN7EXAMPLE, bucket examplebucket,
// region us-east-1, 2013-05-24.
const std::string kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

sigv4::Request request(const std::string& method, const std::string& path, const std::string& query,
                       std::map<std::string, std::string> headers) {
    sigv4::Request r;
    r.method = method;
    r.raw_path = path;
    r.raw_query = query;
    r.header = [headers](const std::string& name) -> std::optional<std::vector<std::string>> {
        auto it = headers.find(name);
        if (it == headers.end()) return std::nullopt;
        return std::vector<std::string>{it->second};
    };
    return r;
}

}  // namespace

TEST(SigV4, PublishedGetObjectExample) {
    const std::string empty_hash =
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    auto req = request("GET", "/test.txt", "",
                       {{"host", "examplebucket.s3.amazonaws.com"},
                        {"range", "bytes=0-9"},
                        {"x-amz-content-sha256", empty_hash},
                        {"x-amz-date", "20130524T000000Z"}});
    std::string canonical = sigv4::canonical_request(
        req, {"host", "range", "x-amz-content-sha256", "x-amz-date"}, empty_hash);
    std::string key = sigv4::signing_key(kSecret, "20130524", "us-east-1", "s3");
    std::string sts =
        sigv4::string_to_sign("20130524T000000Z", "20130524/us-east-1/s3/aws4_request", canonical);
    EXPECT_EQ(sigv4::signature(key, sts),
              "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4, PublishedStreamingExampleChunks) {
    // PUT /examplebucket/chunkObject.txt, 65 KiB of 'a' in a 64 KiB and a 1 KiB chunk.
    std::string key = sigv4::signing_key(kSecret, "20130524", "us-east-1", "s3");
    const std::string scope = "20130524/us-east-1/s3/aws4_request";
    const std::string date = "20130524T000000Z";
    std::string seed = "4f232c4386841ef735655705268965c44a0e4690baa4adea153f7db9fa80a0a9";
    std::string c1 = sigv4::chunk_signature(key, date, scope, seed, std::string(65536, 'a'));
    EXPECT_EQ(c1, "ad80c730a21e5b8d04586a2213dd63b9a0e99e0e2307b0ade35a65485a288648");
    std::string c2 = sigv4::chunk_signature(key, date, scope, c1, std::string(1024, 'a'));
    EXPECT_EQ(c2, "0055627c9e194cb4542bae2aa5492e3c1575bbb81b612b7d234b86a503ef5497");
    std::string c3 = sigv4::chunk_signature(key, date, scope, c2, "");
    EXPECT_EQ(c3, "b6c6ea8a5354eaf15b3cb7646744f4275b71ea724fed81ceb9323e279d449df9");

    std::string body = "10000;chunk-signature=" + c1 + "\r\n" + std::string(65536, 'a') + "\r\n" +
                       "400;chunk-signature=" + c2 + "\r\n" + std::string(1024, 'a') + "\r\n" +
                       "0;chunk-signature=" + c3 + "\r\n\r\n";
    EXPECT_EQ(sigv4::decode_aws_chunked(body, &key, date, scope, seed), std::string(66560, 'a'));
    std::string tampered = body;
    tampered[200] = 'b';
    EXPECT_THROW(sigv4::decode_aws_chunked(tampered, &key, date, scope, seed), std::runtime_error);
}

TEST(SigV4, CanonicalQuerySortsAndGivesValuelessParametersAnEqualsSign) {
    auto req = request("POST", "/bucket/a%20b/c.json", "uploads", {{"host", "h"}});
    std::string canonical = sigv4::canonical_request(req, {"host"}, "UNSIGNED-PAYLOAD");
    EXPECT_EQ(canonical, "POST\n/bucket/a%20b/c.json\nuploads=\nhost:h\n\nhost\nUNSIGNED-PAYLOAD");

    auto req2 = request("PUT", "/b/k", "uploadId=x%2Fy&partNumber=2", {{"host", "h"}});
    EXPECT_NE(sigv4::canonical_request(req2, {"host"}, "-").find("\npartNumber=2&uploadId=x%2Fy\n"),
              std::string::npos);
    EXPECT_THROW(sigv4::canonical_request(req2, {"host", "x-amz-date"}, "-"),
                 std::invalid_argument);
}

TEST(SigV4, AuthorizationHeaderParsing) {
    auto a = sigv4::parse_authorization(
        "AWS4-HMAC-SHA256 Credential=AK/20240101/us-west-2/s3/aws4_request, "
        "SignedHeaders=host;x-amz-date,Signature=" +
        std::string(64, 'a'));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->access_key, "AK");
    EXPECT_EQ(a->region, "us-west-2");
    EXPECT_EQ(a->signed_headers, (std::vector<std::string>{"host", "x-amz-date"}));
    for (const char* bad : {"", "AWS4-HMAC-SHA256", "Basic abc",
                            "AWS4-HMAC-SHA256 Credential=AK/20240101/us-west-2/s3, "
                            "SignedHeaders=host, Signature=aa"}) {
        EXPECT_FALSE(sigv4::parse_authorization(bad)) << bad;
    }
}
