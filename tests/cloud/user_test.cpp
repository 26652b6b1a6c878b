/*
 * Follows a login from the HTTP reply to what User reports afterwards. The login helper runs
 * LoginUserThread against a local server and waits for it; the user record then sits in
 * GlobalPickle, the password in the credential store and a result message on the "loginscreen"
 * queue. A newly built User reads the record and the password back. GlobalPickle and the queue
 * network are shared state, so the fixture resets both around each test.
 */
#include "cloud/user.h"

#include <gtest/gtest.h>

#include "core/global_pickle.h"
#include "core/queue_network.h"
#include "core/text_helpers.h"
#include "core/wait.h"
#include "local_http_server.h"
#include "memory_credential_store.h"
#include "s3_peers.h"

namespace kelvo {
namespace {

using testing::LocalHttpServer;
using testing::MemoryCredentialStore;

class UserTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testing::make_temp_dir("kelvo-user");
        reset_GlobalPickle(dir_);
        reset_qnet();
        qnet().newQueue("loginscreen");
    }
    void TearDown() override {
        reset_GlobalPickle();
        reset_qnet();
        std::filesystem::remove_all(dir_);
    }

    // Runs a login against a server answering status/body; returns what the log showed.
    std::string login(int status, const std::string& body,
                      const std::string& password = "pa55-w0rd") {
        // The handler refers to status and body by reference; both outlive the server, which is
        // local to this call.
        LocalHttpServer server([&](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_content(body, "application/json");
        });
        // This guard and the next one last only for this call, so the server address and the
        // timescale do not carry over to later logins.
        testing::ScopedEnv url("KELVOSYNC_SERVER_URL", server.url());
        ScopedTimescale fast(0.05);
        ::testing::internal::CaptureStdout();
        // The join has to come before the request count and the captured output are read, because
        // the thread produces both.
        LoginUserThread("ann", password, "loginscreen", store_)->join();
        // Each call has its own server, so this is the count of the latest login and not a running
        // total.
        requests_ = server.requests().size();
        return ::testing::internal::GetCapturedStdout();
    }

    std::filesystem::path dir_;
    std::shared_ptr<MemoryCredentialStore> store_ = std::make_shared<MemoryCredentialStore>();
    std::size_t requests_ = 0;
};

// The text "1" for iscoach reads as true, while isplayer, absent from the reply, reads as nullopt
// and not as false. The password comes back through store_ and must not turn up in the record or
// the log.
TEST_F(UserTest, SuccessfulLoginKeepsTheRecordAndThePasswordApart) {
    const std::string log =
        login(200, R"({"name": "Ann Lee", "id": 7, "iscoach": "1", "email": "ann@example.com"})");
    EXPECT_NE(log.find("INFO | LoginUserThread:Received login info for:Ann Lee"), std::string::npos)
        << log;

    const User user(store_);
    EXPECT_TRUE(user.is_loggedin());
    EXPECT_EQ(user.name(), "Ann Lee");
    EXPECT_EQ(user.id(), 7);
    EXPECT_EQ(user.iscoach(), true);
    EXPECT_EQ(user.isplayer(), std::nullopt);
    EXPECT_EQ(user.password(), "pa55-w0rd");
    EXPECT_FALSE(user.userinfo.contains("password"));
    const std::string file = testing::read_file(GlobalPickle().item("userinfo").filepath());
    EXPECT_EQ(file.find("pa55-w0rd"), std::string::npos);
    EXPECT_EQ(file.find("7061353521773072"), std::string::npos);  // hex form of "pa55-w0rd"
    EXPECT_EQ(log.find("pa55-w0rd"), std::string::npos);

    const auto message = qnet().get("loginscreen");
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ((*message)["loginuser"]["code"], 200);
}

// Logs in successfully first, so the 401 has to undo an existing login and drop the stored
// password, not merely fail to create one.
TEST_F(UserTest, FailedLoginLogsTheUserOut) {
    login(200, R"({"name": "Ann"})");
    ASSERT_TRUE(User(store_).is_loggedin());
    // Removes the first login's message; otherwise get() below could return that one instead of
    // the failure.
    qnet().clearqueue("loginscreen");

    login(401, R"({"detail": "bad password"})", "wrong");
    // A single request shows that a 401 is not tried again.
    EXPECT_EQ(requests_, 1u);
    const User user(store_);
    EXPECT_FALSE(user.is_loggedin());
    EXPECT_EQ(user.password(), std::nullopt);
    const auto message = qnet().get("loginscreen");
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ((*message)["loginuser"]["code"], 401);
    EXPECT_EQ((*message)["loginuser"]["issuccess"], false);
}

// A missing name leaves nothing after the colon in the log and reads as nullopt. The id arrives as
// the text "12" and reads as the number 12.
TEST_F(UserTest, RecordWithoutNameLogsAnEmptyName) {
    const std::string log = login(200, R"({"id": "12"})");
    EXPECT_NE(log.find("Received login info for:\n"), std::string::npos) << log;
    const User user(store_);
    EXPECT_EQ(user.name(), std::nullopt);
    EXPECT_EQ(user.id(), 12);
}

TEST_F(UserTest, UnavailableCredentialStorageIsReportedAndTheLoginStands) {
    store_->unavailable = true;
    const std::string log = login(200, R"({"name": "Ann"})");
    EXPECT_NE(log.find("ERROR | LoginUserThread:Password not kept: Credential storage unavailable"),
              std::string::npos)
        << log;
    const User user(store_);
    EXPECT_TRUE(user.is_loggedin());
    // Throwing keeps a store that cannot be reached apart from a password that was never kept,
    // which reads as nullopt.
    EXPECT_THROW(user.password(), CredentialStoreError);
}

TEST_F(UserTest, PropertiesFollowTheBooleanRule) {
    User user(store_);
    EXPECT_FALSE(user.is_loggedin());
    // Text is compared without regard to case or surrounding space, so "True " is true; the number
    // 0 is false, and "yes" is unknown and throws.
    user.userinfo =
        Json{{"iscoach", "True "}, {"isplayer", 0}, {"isalpha", "FALSE"}, {"isbeta", "yes"}};
    EXPECT_EQ(user.iscoach(), true);
    EXPECT_EQ(user.isplayer(), false);
    EXPECT_EQ(user.isalpha(), false);
    EXPECT_THROW(user.isbeta(), UnknownBool);
    EXPECT_EQ(user.firstname(), std::nullopt);
    user.save();
    EXPECT_EQ(User(store_).userinfo, user.userinfo);
    // Takes effect for a newly built User without another save().
    user.clear();
    EXPECT_FALSE(User(store_).is_loggedin());
}

// Covers two kinds of damage: a file that cannot be decoded, and a readable one that holds a list
// instead of an object. Neither may throw.
TEST_F(UserTest, UnreadableRecordIsNotLoggedIn) {
    User(store_).save();
    testing::write_file(GlobalPickle().item("userinfo").filepath(), "not hex at all");
    EXPECT_FALSE(User(store_).is_loggedin());
    GlobalPickle().set("userinfo", Json::array({1, 2}));
    EXPECT_FALSE(User(store_).is_loggedin());
}

}  // namespace
}  // namespace kelvo
