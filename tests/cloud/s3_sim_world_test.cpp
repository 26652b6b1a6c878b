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

// An exclusive upload never replaces an object under its key; it counts as stored when the
// object there carries its own digest (an earlier send landed, its answer lost). A single PUT
// and a multipart upload alike, signed with the condition and the metadata.
TEST(S3SimWorld, AnExclusiveUploadNeverReplacesAnotherObject) {
    testing::KelvoSim sim;
    sim.export_environment();
    const RequestResult credentials = StatsServer(sim.server_url()).uploadcredentials();
    ASSERT_TRUE(credentials.issuccess) << credentials.msg;
    const std::string bucket = credentials.json.at("bucket").get<std::string>();
    auto upload = [&](const std::string& key, std::string_view bytes, const std::string& digest) {
        S3UploadArgs args;
        args.bucket_name = bucket;
        args.key_name = key;
        args.bytes_buff = bytes;
        args.content_encoding = "none";
        args.content_type = "octet-stream";
        args.aws_key = credentials.json.at("accesskey").get<std::string>();
        args.aws_secret = credentials.json.at("secretkey").get<std::string>();
        args.aws_region = credentials.json.at("region").get<std::string>();
        args.exclusive_digest = digest;
        s3upload(args);
    };
    auto stored = [&](const std::string& key) {
        return sim.request("control", "GET", "/s3/object?bucket=" + bucket + "&key=" + key).body;
    };
    const std::string small = "acknowledged and erased";
    const std::string big = testing::random_bytes(kMinUploadPartSize + 4096, 5);  // 2 parts
    for (const std::string* first : {&small, &big}) {
        SCOPED_TRACE(first->size());
        const std::string key = "dumps/taken-" + std::to_string(first->size());
        ASSERT_NO_THROW(upload(key, *first, "digest-one"));
        EXPECT_NO_THROW(upload(key, *first, "digest-one"));  // the same download again
        EXPECT_THROW(upload(key, "another download", "digest-two"), S3KeyTaken);
        EXPECT_THROW(upload(key, big, "digest-two"), S3KeyTaken);
        EXPECT_TRUE(stored(key) == *first);
    }
    EXPECT_EQ(sim.control_get("/s3/uploads").at("uploads"), Json::array());

    // The PUT lands but its answer is lost: the client's own retry finds its object.
    sim.control_post("/s3/faults",
                     {{"operation", "PutObject"}, {"lose_answer", true}, {"count", 1}});
    EXPECT_NO_THROW(upload("dumps/lost-answer", small, "digest-three"));
    EXPECT_EQ(stored("dumps/lost-answer"), small);
    int refused = 0;
    for (const Json& entry : sim.journal("s3"))
        refused += entry.value("key", "") == "dumps/lost-answer" && entry["status"] == 412;
    EXPECT_EQ(refused, 1);
}

}  // namespace
}  // namespace kelvo
