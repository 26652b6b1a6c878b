#include "cloud/upload_gps_queue.h"

#include <gtest/gtest.h>

#include "core/utc_time.h"
#include "core/wait.h"
#include "local_http_server.h"

namespace kelvo {
namespace {

using testing::LocalHttpServer;

UploadGPSArgs batch(const std::string& baseurl) {
    UploadGPSArgs args;
    args.baseurl = baseurl;
    args.sandboxpath = "/tmp/kelvo-data";
    args.userid = 42;
    args.chunkgroupid = 9001;
    args.chunkclientcount = 1;
    args.stamp = 1700000000;
    args.fixsource = "kelvo2";
    args._async = true;
    args.gpss =
        Json::array({Json{{"lat", 47.5}, {"lon", 8.25}}, Json{{"lat", 47.6}, {"lon", 8.26}}});
    return args;
}

LocalHttpServer::Handler reply_with(int status) {
    return [status](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content("{}", "application/json");
    };
}

class UploadGPSQueueTest : public ::testing::Test {
  protected:
    ScopedTimescale fast{0.01};  // retrydelay 5 s -> 50 ms
};

TEST_F(UploadGPSQueueTest, SendsOneBatch) {
    LocalHttpServer server(reply_with(201));
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(UploadGPSQueue(batch(server.url())));
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("INFO | UploadGPSQueue:Uploaded 2 GPS points"), std::string::npos) << log;

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/kelvo/postdatauser");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    const Json body = Json::parse(requests[0].body);
    EXPECT_EQ(body["user"], 42);
    EXPECT_EQ(body["chunkgroup"], 9001);
    EXPECT_EQ(body["chunkclientcount"], 1);
    EXPECT_EQ(body["fixsource"], "kelvo2");
    EXPECT_EQ(body["stamp"], UtcTime(1700000000).str());
    EXPECT_EQ(body["meta"], Json::object());
    EXPECT_EQ(body["async"], true);
    EXPECT_EQ(body["gpss"].size(), 2u);
}

TEST_F(UploadGPSQueueTest, UnreadableStampMeansNow) {
    LocalHttpServer server(reply_with(200));
    UploadGPSArgs args = batch(server.url());
    args.stamp = "not a time";
    const UtcTime before;
    EXPECT_TRUE(UploadGPSQueue(args));
    const Json body = Json::parse(server.requests().at(0).body);
    UtcTime sent(before);
    sent.setstr(body["stamp"].get<std::string>());
    EXPECT_GE(sent.utc() + 1, before.utc());
}

TEST_F(UploadGPSQueueTest, NothingToSendIsASuccessWithoutARequest) {
    LocalHttpServer server(reply_with(500));
    UploadGPSArgs args = batch(server.url());
    args.gpss = Json::array();
    EXPECT_TRUE(UploadGPSQueue(args));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(UploadGPSQueueTest, MissingArgumentsReturnFalse) {
    LocalHttpServer server(reply_with(200));
    const std::vector<std::function<void(UploadGPSArgs&)>> breakers = {
        [](UploadGPSArgs& a) { a.userid = nullptr; },
        [](UploadGPSArgs& a) { a.baseurl.clear(); },
        [](UploadGPSArgs& a) { a.sandboxpath.clear(); },
        [](UploadGPSArgs& a) { a.chunkgroupid = ""; },
        [](UploadGPSArgs& a) { a.chunkgroupid = nullptr; },
    };
    for (const auto& breaker : breakers) {
        UploadGPSArgs args = batch(server.url());
        breaker(args);
        EXPECT_FALSE(UploadGPSQueue(args));
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(UploadGPSQueueTest, UnauthorizedEndsAfterOneRequest) {
    LocalHttpServer server(reply_with(401));
    int statuses = 0;
    UploadGPSArgs args = batch(server.url());
    args.userstatusfn = [&](const std::string&) { ++statuses; };
    EXPECT_THROW(UploadGPSQueue(args), UploadGPSFailed);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(statuses, 0);
}

TEST_F(UploadGPSQueueTest, UnreachableServerIsTriedRetriesTimes) {
    std::vector<std::string> statuses;
    UploadGPSArgs args = batch(testing::refused_url());
    args.userstatusfn = [&](const std::string& status) {
        statuses.push_back(status);
        throw std::runtime_error("the status display is gone");  // printed and ignored
    };
    try {
        UploadGPSQueue(args);
        FAIL() << "no error";
    } catch (const UploadGPSFailed& error) {
        EXPECT_STREQ(error.what(), "UploadGPS Failed");
    }
    EXPECT_EQ(statuses, std::vector<std::string>(3, "Uploading-Unreachable-Retry"));
}

TEST_F(UploadGPSQueueTest, ServerErrorsAreRetried) {
    std::atomic<int> calls{0};
    LocalHttpServer server([&](const httplib::Request&, httplib::Response& res) {
        res.status = ++calls == 1 ? 503 : 200;
        res.set_content("{}", "application/json");
    });
    EXPECT_TRUE(UploadGPSQueue(batch(server.url())));
    EXPECT_EQ(calls, 2);
}

TEST(UploadGPSQueueThread, StopRequestIsLoggedAsSystemExit) {
    ::testing::internal::CaptureStdout();
    // The default 5 s pause after the refused first attempt is where the stop lands.
    const ThreadHandle thread = UploadGPSQueueThread(batch(testing::refused_url()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    thread->terminate();
    EXPECT_TRUE(thread->join(10.0));
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("WARN | UploadGPSQueue:SystemExit"), std::string::npos) << log;
}

TEST(UploadGPSQueueThread, FailureIsLogged) {
    ScopedTimescale fast(0.001);
    LocalHttpServer server(reply_with(401));
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(UploadGPSQueueThread(batch(server.url()))->join(10.0));
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("ERROR | UploadGPSQueue:UploadGPS Failed"), std::string::npos) << log;
}

}  // namespace
}  // namespace kelvo
