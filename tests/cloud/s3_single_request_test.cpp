/*
 * Sends buffers through s3upload_bytes and s3download_bytes to a live s3rver and checks the stored
 * bytes, the callbacks, the log line and the error for a missing key. One server serves the whole
 * suite: the set-up starts it and points KELVOSYNC_S3_ENDPOINT at it, since the tests put no
 * endpoint into the argument structs. Objects stay in the bucket until the suite ends, so the
 * tests write under different keys.
 */
#include "cloud/s3_single_request.h"

#include <gtest/gtest.h>

#include "cloud/codec.h"
#include "cloud/s3_client.h"
#include "s3_peers.h"

namespace kelvo {
namespace {

using testing::S3rverProcess;

const std::string kBucket = "kelvo-single";

class S3SingleRequestTest : public ::testing::Test {
  protected:
    // A peer that cannot start fails every test of the suite (an error thrown here would
    // only mark the tests skipped).
    static void SetUpTestSuite() {
        try {
            // The server must come first: endpoint() needs the port that its constructor reads
            // from the log.
            server_ = new S3rverProcess({kBucket});
            endpoint_ = new testing::ScopedEnv("KELVOSYNC_S3_ENDPOINT", server_->endpoint());
        } catch (const std::exception& e) {
            peer_error_ = new std::string(e.what());
        }
    }
    void SetUp() override {
        // peer_error_ stays null while the peer is up. A fatal failure in SetUp keeps gtest from
        // running the test body.
        if (peer_error_) FAIL() << "test peer unavailable: " << *peer_error_;
    }
    static void TearDownTestSuite() {
        // Restore the variable before its server goes away. After a failed set-up these pointers
        // may still be null, which delete accepts.
        delete endpoint_;
        delete server_;
    }
    // Leaves content_encoding and content_type at their defaults; a test that needs others sets
    // them on the result.
    S3UploadBytesArgs upload(const std::string& key, std::string_view bytes) const {
        S3UploadBytesArgs args;
        args.bucket_name = kBucket;
        args.aws_key = S3rverProcess::kKey;
        args.aws_secret = S3rverProcess::kSecret;
        args.key_name = key;
        args.bytes_buff = bytes;
        return args;
    }
    S3DownloadBytesArgs download(const std::string& key) const {
        S3DownloadBytesArgs args;
        args.bucket_name = kBucket;
        args.aws_key = S3rverProcess::kKey;
        args.aws_secret = S3rverProcess::kSecret;
        args.key_name = key;
        return args;
    }

    static S3rverProcess* server_;
    static testing::ScopedEnv* endpoint_;
    static std::string* peer_error_;
};

S3rverProcess* S3SingleRequestTest::server_ = nullptr;
testing::ScopedEnv* S3SingleRequestTest::endpoint_ = nullptr;
std::string* S3SingleRequestTest::peer_error_ = nullptr;

TEST_F(S3SingleRequestTest, GzipUploadIsAGzipFileOfTheBuffer) {
    std::string json = "{\"gpss\": [";
    for (int i = 0; i < 3000; ++i) json += "{\"t\": " + std::to_string(i) + "}, ";
    // The empty object follows the last comma, so the text stays valid JSON: {"t": 2999}, {}]}
    json += "{}]}";
    std::vector<std::string> calls;
    const Logger logger("S3Test");
    S3UploadBytesArgs args = upload("dumps/single.json", json);
    args.content_encoding = "gzip";
    args.start_callback = [&] { calls.push_back("start"); };
    args.progress_callback = [&](double progress) {
        calls.push_back("progress " + std::to_string(progress));
    };
    args.logger = &logger;
    ::testing::internal::CaptureStdout();
    s3upload_bytes(args);
    const std::string log = ::testing::internal::GetCapturedStdout();
    // std::to_string prints six decimals, so a progress of 0.5 reads 0.500000. The start callback
    // must come before it.
    EXPECT_EQ(calls, (std::vector<std::string>{"start", "progress 0.500000"}));
    // Compressed again only to learn the size that the log must name; this relies on equal input
    // giving output of equal length.
    const std::string gz = gzip_compress(json);
    EXPECT_NE(log.find("INFO | S3Test:Uploading bytes:" + std::to_string(json.size()) +
                       "B gz:" + std::to_string(gz.size()) + "B"),
              std::string::npos)
        << log;

    const testing::AwsCli aws(server_->endpoint(), S3rverProcess::kKey, S3rverProcess::kSecret);
    const auto dir = testing::make_temp_dir("kelvo-aws");
    const Json head = aws.get_object(kBucket, "dumps/single.json", dir / "single.json");
    EXPECT_EQ(head.value("ContentEncoding", ""), "gzip");
    EXPECT_EQ(head.value("ContentType", ""), "application/json");
    const std::string stored = testing::read_file(dir / "single.json");
    std::filesystem::remove_all(dir);
    EXPECT_EQ(gzip_decompress(stored), json);

    // Our download gives the stored bytes back, still encoded.
    calls.clear();
    S3DownloadBytesArgs get = download("dumps/single.json");
    get.start_callback = [&] { calls.push_back("start"); };
    std::istringstream stream = s3download_bytes(get);
    // The stream must stand at its beginning, so that a caller can read it without seeking first.
    EXPECT_EQ(stream.tellg(), 0);
    EXPECT_EQ(stream.str(), stored);
    EXPECT_EQ(calls, std::vector<std::string>{"start"});
}

TEST_F(S3SingleRequestTest, EncodingsAndEmptyBuffers) {
    s3upload_bytes(upload("zlib.json", "{\"a\": 1}"));  // default: zlib
    S3UploadBytesArgs empty = upload("empty.gz", "");
    empty.content_encoding = "gzip";
    s3upload_bytes(empty);
    // The literal holds no zero byte, so the conversion from a C string keeps all three bytes.
    S3UploadBytesArgs raw = upload("raw.bin", "\x01\x02\x03");
    raw.content_encoding = "none";
    raw.content_type = "octet-stream";
    s3upload_bytes(raw);

    EXPECT_EQ(zlib_decompress(s3download_bytes(download("zlib.json")).str()), "{\"a\": 1}");
    const std::string gz = s3download_bytes(download("empty.gz")).str();
    EXPECT_EQ(gz.substr(0, 2), "\x1f\x8b");
    EXPECT_EQ(gzip_decompress(gz), "");
    EXPECT_EQ(s3download_bytes(download("raw.bin")).str(), "\x01\x02\x03");
}

TEST_F(S3SingleRequestTest, MissingKeyRaisesTheServiceError) {
    try {
        s3download_bytes(download("no/such/object"));
        // FAIL returns from the test instead of throwing. Without it a download that succeeds
        // would pass unnoticed.
        FAIL() << "no error";
    } catch (const S3Error& error) {
        EXPECT_EQ(error.status, 404);
        EXPECT_EQ(error.code, "NoSuchKey");
        EXPECT_STREQ(error.what(),
                     "An error occurred (NoSuchKey) when calling the GetObject operation: The "
                     "specified key does not exist.");
    }
}

}  // namespace
}  // namespace kelvo
