// The S3 backends and the stats server calls against kelvo-sim, whose S3 endpoint checks every
// signature: credentials come from its stats server as the state machines get them, and
// awscli reads back what we stored.
#include <gtest/gtest.h>

#include "cloud/codec.h"
#include "cloud/s3_single_request.h"
#include "cloud/s3_transfer.h"
#include "cloud/stats_server.h"
#include "kelvo_sim_peer.h"

namespace kelvo {
namespace {

using testing::KelvoSimProcess;

class KelvoSimTest : public ::testing::Test {
  protected:
    // A peer that cannot start fails every test of the suite (an error thrown here would
    // only mark the tests skipped).
    static void SetUpTestSuite() {
        try {
            sim_ = new KelvoSimProcess();
            endpoint_ = new testing::ScopedEnv("KELVOSYNC_S3_ENDPOINT", sim_->s3());
        } catch (const std::exception& e) {
            peer_error_ = new std::string(e.what());
        }
    }
    static void TearDownTestSuite() {
        delete endpoint_;
        delete sim_;
    }

    void SetUp() override {
        if (peer_error_) FAIL() << "test peer unavailable: " << *peer_error_;
        const RequestResult result = StatsServer(sim_->server()).uploadcredentials();
        ASSERT_TRUE(result.issuccess) << result.msg;
        key_ = result.json.at("accesskey").get<std::string>();
        secret_ = result.json.at("secretkey").get<std::string>();
        bucket_ = result.json.at("bucket").get<std::string>();
        region_ = result.json.at("region").get<std::string>();
    }

    static KelvoSimProcess* sim_;
    static testing::ScopedEnv* endpoint_;
    static std::string* peer_error_;
    std::string key_, secret_, bucket_, region_;
};

KelvoSimProcess* KelvoSimTest::sim_ = nullptr;
testing::ScopedEnv* KelvoSimTest::endpoint_ = nullptr;
std::string* KelvoSimTest::peer_error_ = nullptr;

TEST_F(KelvoSimTest, SignedUploadsAreAcceptedAndReadBackByAwscli) {
    const std::string dump = testing::random_bytes(6 * 1024 * 1024, 11);  // two parts after gzip
    const std::string small = "{\"gpss\": [{\"lat\": 47.5}]}";

    S3UploadArgs managed;
    managed.key_name = "dumps/managed.json";
    managed.bucket_name = bucket_;
    managed.bytes_buff = dump;
    managed.content_encoding = "gzip";
    managed.s3_resource = get_s3_resource(key_, secret_, region_);
    s3upload(managed);

    S3UploadBytesArgs single;
    single.bucket_name = bucket_;
    single.aws_key = key_;
    single.aws_secret = secret_;
    single.key_name = "dumps/single.json";
    single.bytes_buff = small;
    single.content_encoding = "gzip";
    s3upload_bytes(single);

    const testing::AwsCli aws(sim_->s3(), key_, secret_);
    const auto dir = testing::make_temp_dir("kelvo-aws");
    const Json head = aws.get_object(bucket_, "dumps/managed.json", dir / "managed.json");
    EXPECT_EQ(head.value("ContentEncoding", ""), "gzip");
    EXPECT_EQ(head.value("ContentType", ""), "application/json");
    EXPECT_EQ(gzip_decompress(testing::read_file(dir / "managed.json")), dump);
    std::filesystem::remove_all(dir);

    S3DownloadArgs back;
    back.bucket_name = bucket_;
    back.key_name = "dumps/single.json";
    back.aws_key = key_;
    back.aws_secret = secret_;
    back.aws_region = region_;
    EXPECT_EQ(gzip_decompress(s3download(back).str()), small);
    back.key_name = "dumps/managed.json";
    EXPECT_EQ(gzip_decompress(s3download(back).str()), dump);  // ranged
}

TEST_F(KelvoSimTest, WrongSecretIsRefused) {
    S3UploadArgs args;
    args.key_name = "dumps/forged.json";
    args.bucket_name = bucket_;
    args.bytes_buff = "{}";
    args.aws_key = key_;
    args.aws_secret = secret_ + "x";
    args.aws_region = region_;
    try {
        s3upload(args);
        FAIL() << "a wrong secret was accepted";
    } catch (const S3Error& error) {
        EXPECT_EQ(error.code, "SignatureDoesNotMatch");
        EXPECT_EQ(std::string(error.what()).find(secret_), std::string::npos);
    }
    S3DownloadBytesArgs get;
    get.bucket_name = bucket_;
    get.aws_key = key_;
    get.aws_secret = "not-the-secret";
    get.key_name = "dumps/forged.json";
    EXPECT_THROW(s3download_bytes(get), S3Error);
}

TEST_F(KelvoSimTest, MissingKeyRaises) {
    S3DownloadArgs args;
    args.bucket_name = bucket_;
    args.key_name = "dumps/none.json";
    args.s3_resource = get_s3_resource(key_, secret_, region_);
    try {
        s3download(args);
        FAIL() << "no error";
    } catch (const S3Error& error) {
        EXPECT_EQ(error.status, 404);
    }
    S3DownloadBytesArgs single;
    single.bucket_name = bucket_;
    single.aws_key = key_;
    single.aws_secret = secret_;
    single.key_name = "dumps/none.json";
    EXPECT_THROW(s3download_bytes(single), S3Error);
}

TEST_F(KelvoSimTest, StatsServerAnswersTheTypedCalls) {
    const StatsServer stats(sim_->server());
    const RequestResult stamp = stats.timestamp();
    ASSERT_TRUE(stamp.issuccess) << stamp.msg;
    EXPECT_TRUE(stamp.json.contains("stamp"));
    const RequestResult version = stats.check_status_version("5.1.14");
    ASSERT_TRUE(version.issuccess) << version.msg;
    EXPECT_TRUE(version.json.contains("server_status"));
    // kelvo-sim refuses a mistyped member: these pass only in the application's form.
    const RequestResult record = stats.kelvo3_devicedic(2829169347U);  // above 2^31
    ASSERT_TRUE(record.issuccess) << record.msg;
    EXPECT_EQ(record.json.value("userid", 0), 43);
    const RequestResult image = stats.fw(78);
    EXPECT_TRUE(image.issuccess) << image.msg;
    EXPECT_EQ(stats.devicedic("2200417").json.size(), 1u);
}

// The bucket is not in the client's default region. A client made without the issued region
// (the single-request backend, the first generation) is told the bucket's region by the
// service and signs again for it, as S3 clients do.
TEST_F(KelvoSimTest, ClientsWithoutTheRegionFollowTheBucketsRegion) {
    ASSERT_NE(region_, kDefaultS3Region);
    S3UploadBytesArgs single;
    single.bucket_name = bucket_;
    single.aws_key = key_;
    single.aws_secret = secret_;
    single.key_name = "dumps/default-region.json";
    single.bytes_buff = "{\"user\": 41}";
    single.content_encoding = "gzip";
    s3upload_bytes(single);

    S3UploadArgs managed;
    managed.key_name = "dumps/default-region-managed.json";
    managed.bucket_name = bucket_;
    managed.bytes_buff = "{\"user\": 41}";
    managed.aws_key = key_;
    managed.aws_secret = secret_;  // aws_region left at its default
    s3upload(managed);

    S3DownloadBytesArgs back;
    back.bucket_name = bucket_;
    back.aws_key = key_;
    back.aws_secret = secret_;
    back.key_name = "dumps/default-region.json";
    EXPECT_EQ(gzip_decompress(s3download_bytes(back).str()), "{\"user\": 41}");

    // Another wrong region for a known bucket still ends at the bucket's own.
    S3DownloadArgs other;
    other.bucket_name = bucket_;
    other.key_name = "dumps/default-region-managed.json";
    other.s3_resource = get_s3_resource(key_, secret_, "ap-southeast-2");
    EXPECT_EQ(zlib_decompress(s3download(other).str()), "{\"user\": 41}");
}

}  // namespace
}  // namespace kelvo
