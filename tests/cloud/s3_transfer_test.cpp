/*
 * Runs the managed transfers s3upload and s3download against a live s3rver, with awscli as the
 * second client that reads what we stored and stores what we read. The fixture keeps one server
 * for the suite and points KELVOSYNC_S3_ENDPOINT at it, which must happen before a test asks for a
 * resource or passes keys. The server's log tells whether an upload went out as one request or in
 * parts. The last test needs no server and stands outside the fixture.
 */
#include "cloud/s3_transfer.h"

#include <gtest/gtest.h>

#include <regex>

#include "cloud/codec.h"
#include "core/wait.h"
#include "local_http_server.h"
#include "s3_peers.h"

namespace kelvo {
namespace {

using testing::AwsCli;
using testing::S3rverProcess;
using testing::ScopedEnv;

const std::string kBucket = "kelvo-managed";

// Gives valid JSON of at least size bytes: the loop stops after the entry that reaches the size,
// then the closing text is added. The entries are much alike, so the result compresses well.
std::string json_like(std::size_t size) {
    std::string text = "{\"gpss\": [";
    for (int i = 0; text.size() < size; ++i)
        text += "{\"lat\": 47." + std::to_string(i % 997) + ", \"t\": " + std::to_string(i) + "}, ";
    return text + "{}]}";
}

class S3ManagedTest : public ::testing::Test {
  protected:
    // A peer that cannot start fails every test of the suite (an error thrown here would
    // only mark the tests skipped).
    static void SetUpTestSuite() {
        try {
            server_ = new S3rverProcess({kBucket});
            // Reads the port of the running server, so it cannot move above the line before it.
            endpoint_ = new ScopedEnv("KELVOSYNC_S3_ENDPOINT", server_->endpoint());
        } catch (const std::exception& e) {
            peer_error_ = new std::string(e.what());
        }
    }
    void SetUp() override {
        // Ends the test before its body runs; otherwise the body would send its requests without a
        // peer.
        if (peer_error_) FAIL() << "test peer unavailable: " << *peer_error_;
    }
    static void TearDownTestSuite() {
        // The environment is put back first, then the server is stopped and its directory removed.
        delete endpoint_;
        delete server_;
    }

    // How many parts the server stored while upload ran.
    static int parts_stored_by(const std::function<void()>& upload) {
        // The log only grows while the server runs, so its length now marks where the lines of
        // this upload begin. Another upload at the same time would be counted too.
        const std::size_t before = server_->log().size();
        upload();
        const std::string added = server_->log().substr(before);
        int parts = 0;
        for (std::size_t at = added.find("Stored part"); at != std::string::npos;
             at = added.find("Stored part", at + 1))
            ++parts;
        // Zero means that the object went out without parts. One already means a multipart upload,
        // though of a single part.
        return parts;
    }

    std::shared_ptr<S3Resource> resource() const {
        return get_s3_resource(S3rverProcess::kKey, S3rverProcess::kSecret);
    }
    // Encoding and type are the short names that s3upload takes. The checks below show what they
    // become: json is stored as application/json, zlib as deflate, and none leaves the content
    // encoding out.
    S3UploadArgs upload_args(const std::string& key, std::string_view bytes,
                             const std::string& encoding, const std::string& type) const {
        S3UploadArgs args;
        args.key_name = key;
        args.bucket_name = kBucket;
        args.bytes_buff = bytes;
        args.content_encoding = encoding;
        args.content_type = type;
        args.s3_resource = resource();
        return args;
    }

    static S3rverProcess* server_;
    static ScopedEnv* endpoint_;
    static std::string* peer_error_;
};

S3rverProcess* S3ManagedTest::server_ = nullptr;
ScopedEnv* S3ManagedTest::endpoint_ = nullptr;
std::string* S3ManagedTest::peer_error_ = nullptr;

TEST_F(S3ManagedTest, UploadsAsAnIndependentClientSeesThem) {
    const std::string json = json_like(64 * 1024);
    const std::string incompressible = testing::random_bytes(30000, 1);
    // The sizes 25599 and 25600 lie on both sides of the multipart threshold: the first must go
    // out as one request, the second in parts.
    const std::string below = testing::random_bytes(25599, 2);
    const std::string at = testing::random_bytes(25600, 3);
    const std::string big = testing::random_bytes(12 * 1024 * 1024 + 17, 4);

    struct Upload {
        std::string key;
        // A view into the strings above, which must outlive the table.
        std::string_view bytes;
        std::string encoding, type;
        int parts;  // 0: one request
    };
    // The size after encoding decides. 64 KiB of repetitive JSON shrinks below 25600 bytes and
    // takes one request, while 30000 random bytes do not shrink and take the multipart way. For
    // big, 12 MiB and 17 bytes, three parts fit the 5 MiB minimum that S3 sets for parts: 5, 5 and
    // the rest.
    const std::vector<Upload> uploads = {
        {"dumps/gzip.json", json, "gzip", "json", 0},
        {"dumps/gzip-multi.json", incompressible, "gzip", "json", 1},
        {"dumps/zlib.json", json, "zlib", "json", 0},
        {"edge/below.bin", below, "none", "octet-stream", 0},
        {"edge/at.bin", at, "none", "octet-stream", 1},
        {"edge/big.bin", big, "none", "other", 3},
        {"dumps/empty.json", "", "gzip", "json", 0},
    };
    for (const auto& u : uploads) {
        EXPECT_EQ(
            parts_stored_by([&] { s3upload(upload_args(u.key, u.bytes, u.encoding, u.type)); }),
            u.parts)
            << u.key;
    }

    const AwsCli aws(server_->endpoint(), S3rverProcess::kKey, S3rverProcess::kSecret);
    const auto dir = testing::make_temp_dir("kelvo-aws");
    // The files arrive as stored, still encoded, so the checks decode them on their own.
    aws.download_bucket(kBucket, dir);
    EXPECT_EQ(gzip_decompress(testing::read_file(dir / "dumps/gzip.json")), json);
    EXPECT_EQ(gzip_decompress(testing::read_file(dir / "dumps/gzip-multi.json")), incompressible);
    EXPECT_EQ(zlib_decompress(testing::read_file(dir / "dumps/zlib.json")), json);
    EXPECT_EQ(testing::read_file(dir / "edge/below.bin"), below);
    EXPECT_EQ(testing::read_file(dir / "edge/at.bin"), at);
    EXPECT_EQ(testing::read_file(dir / "edge/big.bin"), big);
    const std::string empty = testing::read_file(dir / "dumps/empty.json");
    EXPECT_EQ(empty.substr(0, 2), "\x1f\x8b");  // a gzip header and trailer around nothing
    EXPECT_EQ(gzip_decompress(empty), "");
    std::filesystem::remove_all(dir);

    // One key was stored by a single request, the other by a multipart upload; both ways must
    // carry the metadata.
    for (const char* key : {"dumps/gzip.json", "dumps/gzip-multi.json"}) {
        const Json head = aws.head_object(kBucket, key);
        EXPECT_EQ(head.value("ContentEncoding", ""), "gzip") << key;
        EXPECT_EQ(head.value("ContentType", ""), "application/json") << key;
    }
    EXPECT_EQ(aws.head_object(kBucket, "dumps/zlib.json").value("ContentEncoding", ""), "deflate");
    const Json plain = aws.head_object(kBucket, "edge/at.bin");
    EXPECT_FALSE(plain.contains("ContentEncoding"));
    EXPECT_EQ(plain.value("ContentType", ""), "application/octet-stream");
}

TEST_F(S3ManagedTest, DownloadReturnsTheBytesAsStored) {
    // 307205 bytes are 12 full ranges and a last one of 5 bytes, so a lost or misplaced tail would
    // show.
    const std::string big = testing::random_bytes(300 * 1024 + 5, 7);  // ranged: 13 ranges of 25600
    const std::string small = json_like(2000);
    const AwsCli aws(server_->endpoint(), S3rverProcess::kKey, S3rverProcess::kSecret);
    const auto dir = testing::make_temp_dir("kelvo-aws");
    testing::write_file(dir / "big.bin", big);
    testing::write_file(dir / "small.json.gz", gzip_compress(small));
    int status = 0;
    // The gzip label goes on both files, also on big.bin, which is random bytes. Getting it back
    // unchanged shows that the download does not act on the label.
    const std::string out =
        aws.run("s3 cp --recursive --only-show-errors --content-encoding gzip " + dir.string() +
                    " s3://" + kBucket + "/peer/",
                &status);
    ASSERT_EQ(status, 0) << out;
    std::filesystem::remove_all(dir);

    S3DownloadArgs with_resource;
    with_resource.bucket_name = kBucket;
    with_resource.key_name = "peer/big.bin";
    with_resource.s3_resource = resource();
    std::istringstream stream = s3download(with_resource);
    EXPECT_EQ(stream.tellg(), 0);
    EXPECT_EQ(stream.str(), big);

    // The second way to give credentials: a key pair instead of a resource.
    S3DownloadArgs with_keys;
    with_keys.bucket_name = kBucket;
    with_keys.key_name = "peer/small.json.gz";
    with_keys.aws_key = S3rverProcess::kKey;
    with_keys.aws_secret = S3rverProcess::kSecret;
    EXPECT_EQ(gzip_decompress(s3download(with_keys).str()), small);  // still encoded: not undone
}

TEST_F(S3ManagedTest, MissingKeyRaises) {
    S3DownloadArgs args;
    args.bucket_name = kBucket;
    args.key_name = "no/such/key.json";
    args.s3_resource = resource();
    try {
        s3download(args);
        FAIL() << "no error";
    } catch (const S3Error& error) {
        EXPECT_EQ(error.status, 404);
        // The error names HeadObject, the request that fails here. An answer to HEAD has no body,
        // so there is no service code such as NoSuchKey and the status stands in its place.
        EXPECT_STREQ(error.what(),
                     "An error occurred (404) when calling the HeadObject operation: Not Found");
    }
}

TEST_F(S3ManagedTest, ServiceErrorsReachTheCallerWithTheServiceMessage) {
    const std::string small = "{}";
    const std::string large = testing::random_bytes(40000, 9);
    // Two bytes take the single request and 40000 the multipart way; both must report the same
    // code and message.
    for (const std::string_view bytes : {std::string_view(small), std::string_view(large)}) {
        S3UploadArgs args = upload_args("x.json", bytes, "none", "json");
        args.bucket_name = "no-such-bucket";
        try {
            s3upload(args);
            FAIL() << "no error";
        } catch (const S3Error& error) {
            EXPECT_EQ(error.code, "NoSuchBucket");
            EXPECT_EQ(error.message, "The specified bucket does not exist");
        }
    }

    S3UploadArgs wrong = upload_args("x.json", small, "gzip", "json");
    // Without the resource the upload has to use the keys set below. s3rver refuses this key id.
    wrong.s3_resource = nullptr;
    wrong.aws_key = "AKIAWRONGWRONGWRONG";
    wrong.aws_secret = "the-secret-must-not-show";
    try {
        s3upload(wrong);
        FAIL() << "no error";
    } catch (const S3Error& error) {
        EXPECT_EQ(error.code, "InvalidAccessKeyId");
        // The error text may end up in logs, so it must not contain the secret.
        EXPECT_EQ(std::string(error.what()).find("the-secret-must-not-show"), std::string::npos);
    }
}

TEST_F(S3ManagedTest, NeedsAResourceOrKeys) {
    S3UploadArgs args = upload_args("x.json", "{}", "gzip", "json");
    args.s3_resource = nullptr;
    // A key without its secret does not count as credentials.
    args.aws_key = "only-a-key";
    // EXPECT_THROW checks only the type. The inner handler compares the text, then throws the same
    // error on for the outer check.
    EXPECT_THROW(
        {
            try {
                s3upload(args);
            } catch (const MissingS3Resource& error) {
                EXPECT_STREQ(error.what(), "missing s3 resource");
                throw;
            }
        },
        MissingS3Resource);
}

TEST(S3Managed, UnreachableServiceRaises) {
    ScopedTimescale fast(0.01);
    ScopedEnv endpoint("KELVOSYNC_S3_ENDPOINT", testing::refused_url());
    S3UploadArgs args;
    args.key_name = "k";
    args.bucket_name = "b";
    args.bytes_buff = "{}";
    args.aws_key = "k";
    args.aws_secret = "s";
    // A refused connection brings no answer from a service, so the error is the transport's and
    // not an S3Error.
    EXPECT_THROW(s3upload(args), HttpTransportError);
}

}  // namespace
}  // namespace kelvo
