#include "cloud/stats_server.h"

#include <gtest/gtest.h>

#include "cloud/codec.h"
#include "cloud/device_registration.h"
#include "cloud/text_codec.h"
#include "core/build_config.h"
#include "core/wait.h"
#include "local_http_server.h"
#include "s3_peers.h"

namespace kelvo {
namespace {

using testing::LocalHttpServer;
using testing::RecordedRequest;

TEST(StatsServer, EveryEndpointGoesToItsPathWithItsBody) {
    LocalHttpServer server([](const httplib::Request&, httplib::Response& res) {
        res.set_content("{}", "application/json");
    });
    const StatsServer stats(server.url());
    struct Case {
        std::function<RequestResult()> call;
        std::string method, path, body;
    };
    const std::vector<Case> cases = {
        {[&] { return stats.checkserver(); }, "GET", "/kelvosync/checkserver", ""},
        {[&] { return stats.check_status_version("5.1.14"); }, "GET",
         "/kelvosync/check_status_version", R"({"kelvosync_version": "5.1.14"})"},
        {[&] { return stats.timestamp(); }, "GET", "/time/stamp", ""},
        {[&] { return stats.devicedic("zqk2A1234"); }, "GET", "/kelvo/devicedic",
         R"({"deviceserials": ["zqk2A1234"]})"},
        {[&] { return stats.kelvo3_devicedic(2829169347U); }, "GET", "/kelvo3/devicedic",
         R"({"mac32": 2829169347})"},
        {[&] { return stats.create_gpssessionsfromdates(42, Json::array({"2024-01-02"})); }, "POST",
         "/kelvo/create_gpssessionsfromdates", R"({"dates": ["2024-01-02"], "user": 42})"},
        {[&] { return stats.chunkgroups(42, 3, std::nullopt); }, "POST", "/api/chunkgroups",
         R"({"numchunks": 3, "user": 42})"},
        {[&] { return stats.uploadcredentials(); }, "GET", "/s3/uploadcredentials", "{}"},
        {[&] { return stats.gpsduploadcomplete(42, "k/x.json"); }, "POST",
         "/kelvo/gpsduploadcomplete", R"({"s3filename": "k/x.json", "user": 42})"},
        {[&] { return stats.kelvo3_uploadcomplete(42, "k/y.json"); }, "POST",
         "/kelvo3/uploadcomplete", R"({"s3filename": "k/y.json", "user": 42})"},
        {[&] { return stats.fw(78); }, "GET", "/kelvo/fw", R"({"appsha": 78})"},
        {[&] { return stats.devices("factory", "pw", "kelvo2", 3); }, "POST", "/api/devices",
         R"({"product": "kelvo2", "stepping": 3})"},
    };
    for (const auto& c : cases) EXPECT_TRUE(c.call().issuccess) << c.path;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(requests[i].method, cases[i].method) << cases[i].path;
        EXPECT_EQ(requests[i].path, cases[i].path);
        // httplib drops GET bodies; the wire form of GET bodies is checked in the client's tests.
        if (cases[i].method == "POST") {
            EXPECT_EQ(requests[i].body, cases[i].body) << cases[i].path;
        }
        const bool basic = cases[i].path == "/api/devices";
        EXPECT_EQ(requests[i].has_header("Authorization"), basic) << cases[i].path;
    }
}

// The sensor's address and firmware id are integers on the wire, also in GET bodies.
TEST(StatsServer, GetBodiesCarryTheValuesAsGiven) {
    testing::RawReplyServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    const StatsServer stats(server.url());
    EXPECT_TRUE(stats.kelvo3_devicedic(2712847316).issuccess);
    EXPECT_TRUE(stats.fw(77).issuccess);
    std::vector<Json> bodies;
    for (const std::string& request : server.received()) {
        const auto head_end = request.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos);
        std::string body = request.substr(head_end + 4);
        if (request.substr(0, head_end).find("Content-Encoding: gzip") != std::string::npos)
            body = zlib_decompress(body);
        bodies.push_back(Json::parse(body));
    }
    EXPECT_EQ(bodies, (std::vector<Json>{{{"mac32", 2712847316}}, {{"appsha", 77}}}));
}

TEST(StatsServer, FirmwareIdIsEncodedAndTriedOnce) {
    ScopedTimescale fast(0.05);
    std::atomic<int> status{200};
    LocalHttpServer server([&](const httplib::Request& req, httplib::Response& res) {
        res.status = status;
        res.set_content(req.get_param_value("firmware") + "|" +
                            std::to_string(req.get_param_value_count("type")),
                        "text/plain");
    });
    const StatsServer stats(server.url());
    EXPECT_EQ(stats.firmware_partition("fw 1&type=x/../y").content, "fw 1&type=x/../y|1");
    status = 500;
    EXPECT_FALSE(stats.firmware_partition("fw2").issuccess);
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST(StatsServer, BaseAddressComesFromTheEnvironmentWhenSet) {
    {
        testing::ScopedEnv url("KELVOSYNC_SERVER_URL", "http://127.0.0.1:9/");
        EXPECT_EQ(statsserver_baseurl(), "http://127.0.0.1:9/");
    }
    testing::ScopedEnv empty("KELVOSYNC_SERVER_URL", "");
    EXPECT_EQ(statsserver_baseurl(), buildconfig().baseurl());
}

class GetSerialTest : public ::testing::Test {
  protected:
    void TearDown() override {
        ::unsetenv("KELVOSYNC_DEVICE_REG_USER");
        ::unsetenv("KELVOSYNC_DEVICE_REG_PASSWORD");
    }
    ScopedTimescale fast{0.05};
};

TEST_F(GetSerialTest, ReturnsTheNewSerialWithTheAccountsCredentials) {
    LocalHttpServer server([](const httplib::Request& req, httplib::Response& res) {
        res.status = 201;
        res.set_content(
            req.get_header_value("Authorization") == "Basic " + base64_encode("factory:f-pass")
                ? R"({"serial": "zqk2B0042"})"
                : "{}",
            "application/json");
    });
    const DeviceRegistrationAccount account{"factory", "f-pass"};
    EXPECT_EQ(getserial("kelvo2", 3, server.url(), account), "zqk2B0042");
}

TEST_F(GetSerialTest, FailuresRaiseErrAndNeverShowTheAccount) {
    LocalHttpServer server([](const httplib::Request&, httplib::Response& res) {
        res.status = 403;
        res.set_content("{}", "application/json");
    });
    const DeviceRegistrationAccount account{"factory", "f-pass-secret"};
    for (const auto& base : {server.url(), testing::refused_url()}) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        try {
            getserial("kelvo2", 3, base, account);
            ADD_FAILURE() << "no error";
        } catch (const GetSerialError& error) {
            EXPECT_STREQ(error.what(), "err");
        }
        const std::string out =
            ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(out.find("f-pass-secret"), std::string::npos) << out;
        EXPECT_EQ(out.find(base64_encode("factory:f-pass-secret")), std::string::npos) << out;
    }
    EXPECT_THROW(getserial("kelvo2", 3, server.url(), std::nullopt), GetSerialError);
}

TEST_F(GetSerialTest, TheAccountGoesOnlyOverHttpsOrToThisMachine) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://stats.example.com", true},
        {"HTTPS://stats.example.com/api", true},
        {"http://127.0.0.1:40101", true},
        {"http://127.1.2.3", true},
        {"http://localhost:8000/x", true},
        {"http://[::1]:8000", true},
        {"http://stats.example.com", false},
        {"http://127.0.0.1.example.com", false},
        {"http://localhost.example.com", false},
        {"http://user@stats.example.com", false},
        {"http://[::1].example.com", false},
        {"ftp://127.0.0.1", false},
        {"", false},
    };
    for (const auto& [url, allowed] : cases) EXPECT_EQ(account_may_go_to(url), allowed) << url;
    EXPECT_THROW(getserial("kelvo2", 3, "http://stats.example.com",
                           DeviceRegistrationAccount{"factory", "f-pass"}),
                 GetSerialError);
}

TEST_F(GetSerialTest, AccountComesFromTheEnvironmentOrTheDataDirectory) {
    const auto dir = testing::make_temp_dir("kelvo-account");
    EXPECT_FALSE(device_registration_account(dir).has_value());
    testing::write_file(dir / kDeviceRegistrationFile,
                        R"({"username": "file-user", "password": "file-pass"})");
    EXPECT_EQ(device_registration_account(dir)->username, "file-user");
    EXPECT_EQ(device_registration_account(dir)->password, "file-pass");
    ::setenv("KELVOSYNC_DEVICE_REG_USER", "env-user", 1);
    EXPECT_EQ(device_registration_account(dir)->username, "file-user");  // needs both
    ::setenv("KELVOSYNC_DEVICE_REG_PASSWORD", "env-pass", 1);
    EXPECT_EQ(device_registration_account(dir)->username, "env-user");
    EXPECT_EQ(device_registration_account(std::nullopt)->password, "env-pass");
    testing::write_file(dir / kDeviceRegistrationFile, "not json");
    ::unsetenv("KELVOSYNC_DEVICE_REG_USER");
    EXPECT_FALSE(device_registration_account(dir).has_value());
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelvo
