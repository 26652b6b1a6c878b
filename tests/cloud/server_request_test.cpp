#include "cloud/server_request.h"

#include <gtest/gtest.h>

#include "cloud/text_codec.h"
#include "core/queue_network.h"
#include "core/wait.h"
#include "local_http_server.h"

namespace kelvo {
namespace {

using testing::LocalHttpServer;

LocalHttpServer::Handler reply_with(int status, std::string body) {
    return [status, body](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(body, "application/json");
    };
}

ServerRequestArgs args_for(const std::string& url) {
    ServerRequestArgs args;
    args.url = url;
    return args;
}

class ServerRequestHandlerTest : public ::testing::Test {
  protected:
    // The 0.3 s pauses and 5 s limits run 20 times faster.
    ScopedTimescale fast{0.05};
};

TEST_F(ServerRequestHandlerTest, ThreeServerErrorsFailWithoutCode) {
    LocalHttpServer server(reply_with(500, "{\"error\": \"boom\"}"));
    const RequestResult result = ServerRequestHandler(args_for(server.url() + "/time/stamp"));
    EXPECT_FALSE(result.issuccess);
    EXPECT_FALSE(result.code.has_value());
    EXPECT_EQ(result.msg, "ERR Server Response Code:500");
    EXPECT_TRUE(result.content.empty());
    EXPECT_TRUE(result.json.is_null());
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(ServerRequestHandlerTest, BadRequestUnauthorizedAndForbiddenStopAtOnce) {
    for (const int status : {400, 401, 403}) {
        LocalHttpServer server(reply_with(status, "{\"detail\": \"no\"}"));
        const RequestResult result = ServerRequestHandler(args_for(server.url() + "/applogin"));
        EXPECT_FALSE(result.issuccess);
        ASSERT_TRUE(result.code.has_value());
        EXPECT_EQ(*result.code, status);
        EXPECT_EQ(result.json["detail"], "no");
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

TEST_F(ServerRequestHandlerTest, RecoversWhenALaterAttemptSucceeds) {
    std::atomic<int> calls{0};
    LocalHttpServer server([&](const httplib::Request&, httplib::Response& res) {
        res.status = ++calls < 3 ? 502 : 200;
        res.set_content("{\"stamp\": 1700000000}", "application/json");
    });
    const RequestResult result = ServerRequestHandler(args_for(server.url() + "/time/stamp"));
    EXPECT_TRUE(result.issuccess);
    EXPECT_EQ(result.code, 200);
    EXPECT_EQ(result.json["stamp"], 1700000000);
    EXPECT_EQ(calls, 3);
}

TEST_F(ServerRequestHandlerTest, RetriesCountsAttempts) {
    LocalHttpServer server(reply_with(404, "nope"));
    ServerRequestArgs args = args_for(server.url() + "/kelvo/fw");
    args.retries = 1;
    EXPECT_FALSE(ServerRequestHandler(args).issuccess);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ServerRequestHandlerTest, NonJsonBodyIsKeptAsContentAndMsg) {
    LocalHttpServer server(reply_with(200, "  \n"));
    const RequestResult result =
        ServerRequestHandler(args_for(server.url() + "/kelvosync/checkserver"));
    EXPECT_TRUE(result.issuccess);
    EXPECT_EQ(result.content, "  \n");
    EXPECT_EQ(result.msg, "  \n");
    EXPECT_TRUE(result.json.is_null());
}

TEST_F(ServerRequestHandlerTest, EmptyMapIsSentUncompressedAsJson) {
    LocalHttpServer server(reply_with(200, "{}"));
    ServerRequestArgs args = args_for(server.url() + "/s3/uploadcredentials");
    args.method = "POST";
    args.data = Json::object();
    ServerRequestHandler(args);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, "{}");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(requests[0].has_header("Content-Encoding"));
}

TEST_F(ServerRequestHandlerTest, NoReplyIsAFailedResultNeverAnError) {
    testing::RawReplyServer truncated("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"sta");
    for (const auto& base : {testing::refused_url(), truncated.url()}) {
        const RequestResult result = ServerRequestHandler(args_for(base + "/time/stamp"));
        EXPECT_FALSE(result.issuccess);
        EXPECT_FALSE(result.code.has_value());
        EXPECT_FALSE(result.msg.empty());
    }
    EXPECT_EQ(truncated.connections(), 3);
}

TEST_F(ServerRequestHandlerTest, ResultGoesToTheCallersQueue) {
    reset_qnet();
    qnet().newQueue("row_test");
    LocalHttpServer server(reply_with(401, "{}"));
    ServerRequestArgs args = args_for(server.url() + "/applogin");
    args.qnetcallback = "row_test";
    args.qnetkey = "loginuser";
    ServerRequestHandler(args);
    const auto message = qnet().get("row_test");
    ASSERT_TRUE(message.has_value());
    ASSERT_TRUE(message->contains("loginuser"));
    EXPECT_EQ((*message)["loginuser"]["code"], 401);
    EXPECT_EQ((*message)["loginuser"]["issuccess"], false);
    EXPECT_FALSE(qnet().get("row_test").has_value());
    reset_qnet();
}

TEST_F(ServerRequestHandlerTest, CredentialsNeverReachTheLog) {
    LocalHttpServer server(reply_with(503, "{}"));
    const std::string password = "s3cr3t-Pa55";
    for (const auto& base : {server.url(), testing::refused_url()}) {
        ServerRequestArgs args = args_for(base + "/applogin");
        args.username = "coach@example.com";
        args.password = password;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const RequestResult result = ServerRequestHandler(args);
        const std::string out =
            ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
        EXPECT_NE(out.find("ERROR | ServerRequestHandler:"), std::string::npos) << out;
        EXPECT_EQ(out.find(password), std::string::npos) << out;
        EXPECT_EQ(out.find(base64_encode("coach@example.com:" + password)), std::string::npos)
            << out;
        EXPECT_EQ(result.msg.find(password), std::string::npos);
    }
}

}  // namespace
}  // namespace kelvo
