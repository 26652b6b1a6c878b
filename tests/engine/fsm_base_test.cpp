/*
 * Puts messages on the queue of an FsmBase subclass and checks which handlers run, what is printed
 * and what the screen queues receive. RowCallFsm records what reaches it in public fields, so a
 * test can compare them right after a put. The queue network and the build configuration are
 * process-wide, so the fixture resets the first before a test and the second after it. Printed
 * text is read by pairing CaptureStdout with GetCapturedStdout around a step.
 */
#include "engine/fsm_base.h"

#include <stdexcept>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/build_config.h"
#include "core/queue_network.h"
#include "core/wait.h"

namespace kelvo {
namespace {

using ::testing::HasSubstr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

class RowCallFsm : public FsmBase {
  public:
    // The port fills the "{}" of the name pattern, so this object listens on "dev_COM7". The loop
    // argument only sets what has_loop() answers; no event loop is created.
    explicit RowCallFsm(bool loop = false) : FsmBase("dev_{}", "COM7"), loop_(loop) {
        add_operation("do_flashid",
                      [this](const Json& args, const Json&) { flashes.push_back(args); });
        // Being a loop operation, it runs only if has_loop() is true. Without a loop the call is
        // dropped with a warning and posted stays 0.
        add_loop_operation("hr_toggled", [this](const Json&, const Json&) { ++posted; });
    }
    void run_to_end() override {}

    std::vector<Json> flashes;
    int posted = 0;
    int refreshes = 0;
    int left = 0;
    bool progress_offered = false;

  protected:
    bool has_loop() const override { return loop_; }
    void on_leave() override { ++left; }
    bool offers_progress_update() const override { return progress_offered; }
    void set_progress_update() override { ++refreshes; }

  private:
    bool loop_;
};

class FsmBaseTest : public ::testing::Test {
  protected:
    void SetUp() override { reset_qnet(); }
    // One test switches showconsole on; without this reset the setting would leak into later
    // tests.
    void TearDown() override { reset_buildconfig(); }
    // Durations are multiplied by this factor, so a nominal second lasts a tenth of a millisecond.
    ScopedTimescale fast{0.0001};

    // Takes the messages off the queue, so a second call returns only what was put after the
    // first.
    std::vector<Json> drain(const std::string& queue) {
        std::vector<Json> out;
        for (const Json& msg : qnet().gets(queue)) out.push_back(msg);
        return out;
    }
};

TEST_F(FsmBaseTest, QueueNamesAndARecreatedEmptyQueue) {
    qnet().newQueue("dev_COM7");
    // Left in the queue before the object exists, to show that the constructor starts with an
    // empty queue of the same name.
    qnet().put("dev_COM7", Json{{"stale", 1}});
    RowCallFsm fsm;
    EXPECT_EQ(fsm.qname, "dev_COM7");
    EXPECT_EQ(fsm.kelvorow_qname, "row_COM7");
    EXPECT_EQ(fsm.logger.name(), "dev_COM7");
    EXPECT_FALSE(qnet().peek("dev_COM7").has_value());

    struct Named : FsmBase {
        // Without a port the row queue name ends in the text "None", and a name without "{}" is
        // used unchanged.
        Named() : FsmBase("FsmKelvo1", std::nullopt) {}
        void run_to_end() override {}
    } named;
    EXPECT_EQ(named.qname, "FsmKelvo1");
    EXPECT_EQ(named.kelvorow_qname, "row_None");
}

TEST_F(FsmBaseTest, RowCallsAreDispatchedOnThePuttingThreadUntilTheObjectIsLeft) {
    RowCallFsm fsm;
    fsm.enter();
    // The handler has finished when put() returns, so flashes can be checked at once without
    // waiting.
    qnet().put("dev_COM7", make_call("do_flashid", {5}));
    EXPECT_EQ(fsm.flashes, (std::vector<Json>{Json::array({5})}));

    CaptureStdout();
    qnet().put("dev_COM7", make_call("no_such_call"));
    qnet().put("dev_COM7", make_call("hr_toggled"));
    EXPECT_THAT(GetCapturedStdout(),
                HasSubstr("WARN | dev_COM7:no event loop, call dropped: hr_toggled"));
    EXPECT_EQ(fsm.posted, 0);

    fsm.leave();
    EXPECT_EQ(fsm.left, 1);
    qnet().put("dev_COM7", make_call("do_flashid", {5}));
    EXPECT_EQ(fsm.flashes.size(), 1u) << "a left object gets no calls";

    // This object uses the same queue name as fsm, which has been left by now, so the next call
    // reaches only looped.
    RowCallFsm looped(true);
    looped.enter();
    qnet().put("dev_COM7", make_call("hr_toggled"));
    EXPECT_EQ(looped.posted, 1) << "an asynchronous call goes to the loop when there is one";
}

// A row call may come at any moment, also while a derived class is still being built (its
// operations not yet added, its members not yet made): it waits until the object is entered.
TEST_F(FsmBaseTest, ARowCallDuringConstructionWaitsUntilTheObjectIsEntered) {
    struct Building : FsmBase {
        Building() : FsmBase("dev_{}", "COM7") {
            // The UI thread's press arrives between the base and the rest of the object.
            qnet.put("dev_COM7", make_call("do_flashid", {5}));
            add_operation("do_flashid",
                          [this](const Json& args, const Json&) { flashes.push_back(args); });
        }
        void run_to_end() override {}
        std::vector<Json> flashes;
    };
    // The capture has to span the constructor, because a call dispatched too early would be
    // reported there as unknown.
    CaptureStdout();
    Building fsm;
    const std::string out = GetCapturedStdout();
    EXPECT_THAT(out, ::testing::Not(HasSubstr("unknown call")));
    EXPECT_TRUE(fsm.flashes.empty()) << "nothing reaches a half-built object";
    {
        // Entering delivers the waiting call, so flashes already has one entry; the next put is
        // dispatched at once and makes it two.
        FsmScope scope(fsm);
        EXPECT_EQ(fsm.flashes, (std::vector<Json>{Json::array({5})}));
        qnet().put("dev_COM7", make_call("do_flashid", {5}));
        EXPECT_EQ(fsm.flashes.size(), 2u);
    }
}

TEST_F(FsmBaseTest, ACallArrivingAfterTheObjectIsGoneIsDropped) {
    {
        RowCallFsm fsm;
        // Declared after fsm, so it is destroyed first: the object is left before its own
        // destructor runs.
        FsmScope scope(fsm);
    }
    EXPECT_NO_THROW(qnet().put("dev_COM7", make_call("do_flashid", {5})));
}

TEST_F(FsmBaseTest, MessagesAreCutToLogmaxlenInTheLogAndTheConsole) {
    BuildConfig config = buildconfig();
    // With this set, each message also goes to the "consolescreen" queue as a one-entry object
    // keyed by its level.
    config.showconsole = true;
    set_buildconfig(config);
    qnet().newQueue("consolescreen");
    RowCallFsm fsm;
    ASSERT_EQ(fsm.logmaxlen, 9999u);
    EXPECT_EQ(default_logmaxlen("darwin"), 100u);

    // The text has 10003 characters, so a cut at 9999 removes exactly "TAIL".
    const std::string longtext = std::string(9999, 'a') + "TAIL";
    CaptureStdout();
    fsm.info(longtext);
    fsm.debug("d");
    fsm.warn("w");
    fsm.error("e");
    const std::string out = GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("INFO | dev_COM7:" + std::string(9999, 'a') + "\n"));
    EXPECT_THAT(out, HasSubstr("DEBUG | dev_COM7:d\nWARN | dev_COM7:w\nERROR | dev_COM7:e\n"));
    EXPECT_EQ(drain("consolescreen"),
              (std::vector<Json>{Json{{"info", std::string(9999, 'a')}}, Json{{"debug", "d"}},
                                 Json{{"warn", "w"}}, Json{{"error", "e"}}}));

    // The limit counts characters, not bytes: three two-byte characters remain, six bytes in all.
    // Cutting at three bytes would split the second character.
    fsm.logmaxlen = 3;
    CaptureStdout();
    fsm.info("\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F");  // four two-byte characters
    EXPECT_EQ(GetCapturedStdout(), "INFO | dev_COM7:\xC3\xA4\xC3\xB6\xC3\xBC\n");
    EXPECT_EQ(drain("consolescreen"),
              (std::vector<Json>{Json{{"info", "\xC3\xA4\xC3\xB6\xC3\xBC"}}}));

    config.showconsole = false;
    set_buildconfig(config);
    // The capture only keeps the test output quiet; what matters is that the queue stays empty.
    CaptureStdout();
    fsm.info("quiet console");
    GetCapturedStdout();
    EXPECT_TRUE(drain("consolescreen").empty());
}

TEST_F(FsmBaseTest, WrapwarnLogsTheErrorAndRefreshesTheProgressWhereOffered) {
    RowCallFsm fsm;
    CaptureStdout();
    fsm._wrapwarn(std::runtime_error("no echo"));
    EXPECT_THAT(GetCapturedStdout(), HasSubstr("WARN | dev_COM7:no echo"));
    EXPECT_EQ(fsm.refreshes, 0);
    // The warning is logged either way; only the progress refresh depends on this flag.
    fsm.progress_offered = true;
    CaptureStdout();
    fsm._wrapwarn(std::runtime_error("no echo"));
    GetCapturedStdout();
    EXPECT_EQ(fsm.refreshes, 1);
}

TEST_F(FsmBaseTest, LoadingOverlayMessages) {
    qnet().newQueue("kelvosyncerscreen");
    RowCallFsm fsm;
    fsm.loadingoverlay_show();
    fsm.loadingoverlay_show("Updating");
    fsm.loadingoverlay_dismiss();
    EXPECT_EQ(
        drain("kelvosyncerscreen"),
        (std::vector<Json>{Json{{"loadingoverlay", "show"}, {"loadingoverlaystatus", "Loading..."}},
                           Json{{"loadingoverlay", "show"}, {"loadingoverlaystatus", "Updating"}},
                           Json{{"loadingoverlay", "dismiss"}}}));
}

}  // namespace
}  // namespace kelvo
