#include "cloud/sigv4.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <sstream>

#include "cloud/s3_client.h"
#include "local_http_server.h"

namespace kelvo {
namespace {

// AWS's published Signature V4 examples for S3 (the "examplebucket" requests of 2013-05-24).
const SigV4Key kExampleKey{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                           "us-east-1", "s3"};
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kDate = "20130524T000000Z";

TEST(SigV4, MatchesAwsPublishedExamples) {
    struct Case {
        const char* name;
        SigV4Input input;
        const char* signature;
    };
    const std::string put_hash = sha256_hex("Welcome to Amazon S3.");
    ASSERT_EQ(put_hash, "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
    const std::vector<Case> cases = {
        {"GET object with range",
         {"GET",
          "/test.txt",
          {},
          {{"Host", "examplebucket.s3.amazonaws.com"},
           {"Range", "bytes=0-9"},
           {"x-amz-content-sha256", kEmptyHash},
           {"x-amz-date", kDate}},
          kEmptyHash},
         "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
        {"PUT object",
         {"PUT",
          "/test%24file.text",
          {},
          {{"Host", "examplebucket.s3.amazonaws.com"},
           {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
           {"x-amz-date", kDate},
           {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
           {"x-amz-content-sha256", put_hash}},
          put_hash},
         "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
        {"GET bucket lifecycle (a parameter without value)",
         {"GET",
          "/",
          {{"lifecycle", ""}},
          {{"Host", "examplebucket.s3.amazonaws.com"},
           {"x-amz-content-sha256", kEmptyHash},
           {"x-amz-date", kDate}},
          kEmptyHash},
         "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
        {"GET bucket listing (sorted parameters)",
         {"GET",
          "/",
          {{"prefix", "J"}, {"max-keys", "2"}},
          {{"Host", "examplebucket.s3.amazonaws.com"},
           {"x-amz-content-sha256", kEmptyHash},
           {"x-amz-date", kDate}},
          kEmptyHash},
         "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
    };
    for (const auto& c : cases) {
        const SigV4Signature sig = sigv4_sign(c.input, kExampleKey, kDate);
        EXPECT_EQ(sig.signature, c.signature) << c.name << "\n" << sig.canonical_request;
    }
    const SigV4Signature get = sigv4_sign(cases[0].input, kExampleKey, kDate);
    EXPECT_EQ(get.authorization,
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
              "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
              "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
    EXPECT_EQ(get.string_to_sign,
              "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
              "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
}

std::string percent_decode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A request as it arrived on the socket, taken apart.
struct WireRequest {
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> query;
    std::vector<HttpHeader> headers;
    std::string body;

    std::string header(const std::string& name) const {
        for (const auto& h : headers)
            if (strcasecmp(h.name.c_str(), name.c_str()) == 0) return h.value;
        return {};
    }
};

WireRequest parse_wire(const std::string& raw) {
    WireRequest r;
    const auto head_end = raw.find("\r\n\r\n");
    std::istringstream head(raw.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    std::istringstream request_line(line);
    std::string target;
    request_line >> r.method >> target;
    const auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) {
        std::istringstream params(target.substr(q + 1));
        std::string param;
        while (std::getline(params, param, '&')) {
            const auto eq = param.find('=');
            r.query.emplace_back(
                percent_decode(param.substr(0, eq)),
                eq == std::string::npos ? "" : percent_decode(param.substr(eq + 1)));
        }
    }
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(':');
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers.push_back({line.substr(0, colon), value});
    }
    r.body = raw.substr(head_end + 4);
    return r;
}

// What goes out over libcurl must still carry a valid signature: the signed headers arrive
// with the signed values, nothing that curl adds on its own is signed or changes the request.
TEST(SigV4, SignatureSurvivesTheWire) {
    const std::string reply_body =
        "<InitiateMultipartUploadResult><UploadId>abc</UploadId></InitiateMultipartUploadResult>";
    testing::RawReplyServer server(
        "HTTP/1.1 200 OK\r\nETag: \"e\"\r\nContent-Length: " + std::to_string(reply_body.size()) +
        "\r\nConnection: close\r\n\r\n" + reply_body);
    ::setenv("KELVOSYNC_S3_ENDPOINT", server.url().c_str(), 1);
    const S3Client client("AKIDEXAMPLE", "secret/with+chars", "eu-central-1");
    HttpSession session;
    const std::string body(2 * 1024 * 1024,
                           'x');  // large enough for curl to want "Expect: 100-continue"
    S3ObjectMeta meta{.content_encoding = "gzip", .content_type = "application/json"};
    client.put_object(session, "bucket-1", "dir/file name$.json", body, meta);
    EXPECT_EQ(client.create_multipart_upload(session, "bucket-1", "k", meta), "abc");
    ::unsetenv("KELVOSYNC_S3_ENDPOINT");

    const auto received = server.received();
    ASSERT_EQ(received.size(), 2u);
    for (const auto& raw : received) {
        const WireRequest wire = parse_wire(raw);
        const std::string authorization = wire.header("Authorization");
        ASSERT_FALSE(authorization.empty());
        EXPECT_TRUE(wire.header("Expect").empty());
        EXPECT_EQ(wire.header("x-amz-content-sha256"), sha256_hex(wire.body));
        const auto signed_at = authorization.find("SignedHeaders=") + 14;
        const std::string signed_list =
            authorization.substr(signed_at, authorization.find(',', signed_at) - signed_at);
        SigV4Input input;
        input.method = wire.method;
        input.canonical_uri = wire.path;
        input.query = wire.query;
        std::istringstream names(signed_list);
        std::string name;
        while (std::getline(names, name, ';')) input.headers.push_back({name, wire.header(name)});
        input.payload_sha256 = sha256_hex(wire.body);
        const SigV4Key key{"AKIDEXAMPLE", "secret/with+chars", "eu-central-1", "s3"};
        const SigV4Signature expected = sigv4_sign(input, key, wire.header("x-amz-date"));
        EXPECT_EQ(authorization, expected.authorization) << raw.substr(0, raw.find("\r\n\r\n"));
        if (wire.method == "PUT") {
            EXPECT_EQ(wire.path, "/bucket-1/dir/file%20name%24.json");
            EXPECT_EQ(signed_list,
                      "content-encoding;content-type;host;x-amz-content-sha256;x-amz-date");
            EXPECT_EQ(wire.body.size(), body.size());
        } else {
            EXPECT_EQ(wire.method, "POST");
            ASSERT_EQ(wire.query.size(), 1u);
            EXPECT_EQ(wire.query[0].first, "uploads");
            EXPECT_NE(raw.find("?uploads= HTTP/1.1"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace kelvo
