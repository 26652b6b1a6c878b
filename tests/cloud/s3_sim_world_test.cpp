// The S3 backends in kelvo-sim worlds of the tests' own; its S3 endpoint checks every signature,
// its region included.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cloud/codec.h"
#include "cloud/s3_single_request.h"
#include "cloud/s3_transfer.h"
#include "cloud/stats_server.h"
#include "core/thread.h"
#include "kelvo_sim_fixture.h"
#include "s3_peers.h"

namespace kelvo {
namespace {

TEST(S3SimWorld, StopDuringMultipartUploadLeavesNoOpenUpload) {
    testing::KelvoSim sim;
    sim.export_environment();
    const RequestResult credentials = StatsServer(sim.server_url()).uploadcredentials();
    ASSERT_TRUE(credentials.issuccess) << credentials.msg;
    const S3Client client(credentials.json.at("accesskey").get<std::string>(),
                          credentials.json.at("secretkey").get<std::string>(),
                          credentials.json.at("region").get<std::string>());
    const std::string bucket = credentials.json.at("bucket").get<std::string>();

    // Many parts one after the other, so that the stop lands while parts remain.
    const std::string bytes = testing::random_bytes(8 * kMinUploadPartSize, 21);
    TransferConfig config;
    config.multipart_threshold = kMinUploadPartSize;
    config.multipart_chunksize = kMinUploadPartSize;
    config.max_concurrency = 1;

    std::atomic<bool> stopped{false};
    const ThreadHandle uploader = Thread::start([&] {
        try {
            managed_upload(client, bucket, "dumps/stopped.json", bytes, {}, config);
        } catch (const ThreadStop&) {
            stopped = true;
            throw;
        }
    });

    // Stop once the service holds a part of it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        const Json uploads = sim.control_get("/s3/uploads").at("uploads");
        if (!uploads.empty() && uploads[0].value("parts", 0) >= 1) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the upload never started";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    uploader->terminate();
    ASSERT_TRUE(uploader->join(30.0));

    EXPECT_TRUE(stopped) << "the upload ended before the stop";
    EXPECT_EQ(sim.control_get("/s3/uploads").at("uploads"), Json::array());
    EXPECT_EQ(
        sim.control_get("/s3/objects?bucket=" + bucket + "&prefix=dumps/stopped").at("objects"),
        Json::array());
}

// Credentials issued for another region than the default one: both backends sign for it.
TEST(S3SimWorld, BothBackendsSignForTheIssuedRegion) {
    Json world = testing::KelvoSim::default_world();
    world["server"]["credentials"]["region"] = "eu-central-1";
    testing::KelvoSim sim({.world = world});
    sim.export_environment();
    const RequestResult credentials = StatsServer(sim.server_url()).uploadcredentials();
    ASSERT_TRUE(credentials.issuccess) << credentials.msg;
    const auto text = [&](const char* name) {
        return credentials.json.at(name).get<std::string>();
    };
    ASSERT_EQ(text("region"), "eu-central-1");

    S3UploadBytesArgs single;
    single.bucket_name = text("bucket");
    single.aws_key = text("accesskey");
    single.aws_secret = text("secretkey");
    single.aws_region = text("region");
    single.key_name = "dumps/single.json";
    single.bytes_buff = "{\"gpss\": []}";
    EXPECT_NO_THROW(s3upload_bytes(single));

    S3DownloadBytesArgs back;
    back.bucket_name = single.bucket_name;
    back.aws_key = single.aws_key;
    back.aws_secret = single.aws_secret;
    back.aws_region = single.aws_region;
    back.key_name = single.key_name;
    EXPECT_EQ(zlib_decompress(s3download_bytes(back).str()), single.bytes_buff);

    S3UploadArgs managed;
    managed.bucket_name = single.bucket_name;
    managed.key_name = "dumps/managed.json";
    managed.bytes_buff = single.bytes_buff;
    managed.aws_key = single.aws_key;
    managed.aws_secret = single.aws_secret;
    managed.aws_region = single.aws_region;
    EXPECT_NO_THROW(s3upload(managed));
}

}  // namespace
}  // namespace kelvo
