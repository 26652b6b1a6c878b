/*
 * Drives a row's port object and reads back the queue messages it produced, to pin down when a
 * call is sent and when it is skipped as a repeat. Calls on RowPort return whether they sent
 * something, and the messages land on the row's queue or, for the upgrade notice, on the screen's
 * queue. AsyncRowPort applies the same rule on an event loop and adds a pause after a sent call.
 * The queues are process-wide, so the fixture rebuilds them before each test.
 */
#include "engine/row_port.h"

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "core/queue_network.h"

namespace kelvo {
namespace {

// Empties the queue and renders its messages as short text, so a later call sees only what was
// sent since. A message with "fn" becomes the name and its arguments, such as set_progress [45];
// one without it is dumped as whole JSON.
std::vector<std::string> drain(const std::string& qname) {
    std::vector<std::string> messages;
    for (const Json& msg : qnet().gets(qname)) {
        if (msg.contains("fn")) {
            messages.push_back(msg["fn"].get<std::string>() + " " + msg["args"].dump());
        } else {
            messages.push_back(msg.dump());
        }
    }
    return messages;
}

class RowPortTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_qnet();
        qnet().newQueue("row_COM7");
        qnet().newQueue("kelvosyncerscreen");
    }
};

// The steps form one sequence on a single port: what a step expects depends on the values left by
// those before it, so reordering or inserting a step can change later results.
TEST_F(RowPortTest, EachCallIsSentOnlyWhenItChangesTheRowUnlessForced) {
    struct Step {
        std::function<bool(RowPort&)> call;
        const char* sent;  // nullptr: skipped
    };
    using P = RowPort;
    // A value counts as changed when its type differs, too: no status, sent as null, is not the
    // empty status, and the serial "1234" is not the number 1234. A forced call is sent even when
    // the value is the same. The progress steps show that set_progress_update also updates the
    // remembered value: it sends 50 after 45, so the set_progress(50) that follows is skipped.
    const std::vector<Step> steps{
        {[](P& p) { return p.set_status("Get Status"); }, R"(set_status ["Get Status"])"},
        {[](P& p) { return p.set_status("Get Status"); }, nullptr},
        {[](P& p) { return p.set_status("Get Status", true); }, R"(set_status ["Get Status"])"},
        {[](P& p) { return p.set_status(std::nullopt); }, "set_status [null]"},
        {[](P& p) { return p.set_status(std::nullopt); }, nullptr},
        {[](P& p) { return p.set_status(""); }, R"(set_status [""])"},
        {[](P& p) { return p.set_serial("1234"); }, R"(set_serial ["1234"])"},
        {[](P& p) { return p.set_serial("1234"); }, nullptr},
        {[](P& p) { return p.set_serial(1234); }, "set_serial [1234]"},
        {[](P& p) { return p.set_username("Ann"); }, R"(set_username ["Ann"])"},
        {[](P& p) { return p.set_username("Ann"); }, nullptr},
        {[](P& p) { return p.set_username("Ann", true); }, R"(set_username ["Ann"])"},
        {[](P& p) { return p.set_progress(45); }, "set_progress [45]"},
        {[](P& p) { return p.set_progress(45); }, nullptr},
        {[](P& p) { return p.set_progress(1.5); }, "set_progress [1.5]"},
        {[](P& p) { return p.set_progress(45); }, "set_progress [45]"},
        {[](P& p) { return p.set_progress_update(); }, "set_progress [50]"},
        {[](P& p) { return p.set_progress(50); }, nullptr},
        // The spinner is not known at first: stopping it sends nothing unless forced.
        {[](P& p) { return p.stop_progressspinner(); }, nullptr},
        {[](P& p) { return p.stop_progressspinner(true); }, "set_status_spinner [false]"},
        {[](P& p) { return p.start_progressspinner(); }, "set_status_spinner [true]"},
        {[](P& p) { return p.start_progressspinner(); }, nullptr},
        {[](P& p) { return p.stop_progressspinner(); }, "set_status_spinner [false]"},
        {[](P& p) { return p.stop_progressspinner(); }, nullptr},
        {[](P& p) { return p.set_hr_spinner(false); }, nullptr},
        {[](P& p) { return p.set_hr_spinner(true); }, "set_hr_spinner [true]"},
        {[](P& p) { return p.set_hr_spinner(true); }, nullptr},
        {[](P& p) { return p.set_hr_spinner(false); }, "set_hr_spinner [false]"},
        {[](P& p) { return p.set_hr_spinner(false, true); }, "set_hr_spinner [false]"},
        {[](P& p) { return p.set_hr_status(std::nullopt, false); }, "set_hr_status [null,false]"},
        {[](P& p) { return p.set_hr_status(std::nullopt, false); }, nullptr},
        {[](P& p) { return p.set_hr_status(false, false); }, "set_hr_status [false,false]"},
        {[](P& p) { return p.set_hr_status(false, true); }, "set_hr_status [false,true]"},
        {[](P& p) { return p.set_flashid_en(true); }, "set_flashid_en [true]"},
        {[](P& p) { return p.set_flashid_en(true); }, nullptr},
        {[](P& p) { return p.set_flashid_en(false); }, "set_flashid_en [false]"},
    };
    RowPort port("row_COM7");
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const bool sent = steps[i].call(port);
        // Draining after each call ties a message to the step that caused it and leaves the queue
        // empty for the next one.
        const std::vector<std::string> messages = drain("row_COM7");
        if (steps[i].sent) {
            EXPECT_TRUE(sent) << "step " << i;
            EXPECT_EQ(messages, std::vector<std::string>{steps[i].sent}) << "step " << i;
        } else {
            EXPECT_FALSE(sent) << "step " << i;
            // The streamed text is evaluated only when the expectation fails, so front() is not
            // called on an empty vector.
            EXPECT_TRUE(messages.empty()) << "step " << i << ": " << messages.front();
        }
    }
    EXPECT_EQ(port.progress(), 50);
}

TEST_F(RowPortTest, TheUpgradeNoticeGoesToTheScreenOncePerVersion) {
    RowPort port("row_COM7");
    EXPECT_TRUE(port.set_kelvosync_upgrade_version("5.2.0"));
    EXPECT_FALSE(port.set_kelvosync_upgrade_version("5.2.0"));
    // An empty version is a value like any other: it differs from "5.2.0", so it is sent.
    EXPECT_TRUE(port.set_kelvosync_upgrade_version(""));
    EXPECT_EQ(drain("kelvosyncerscreen"),
              (std::vector<std::string>{R"({"kelvosync_upgrade_version":"5.2.0"})",
                                        R"({"kelvosync_upgrade_version":""})"}));
    EXPECT_TRUE(drain("row_COM7").empty());
}

TEST_F(RowPortTest, TheFirstGenerationRowIsNamedAfterItsPort) {
    EXPECT_EQ(row_queue_name("ttyUSB0"), "row_ttyUSB0");
}

// The event-loop form waits after a call that was sent, and only then; now() never waits.
TEST_F(RowPortTest, AsyncCallsPauseAfterSendingOnly) {
    // A pause of 60 seconds cannot run out during the test, so a coroutine that enters it stays
    // there.
    AsyncRowPort port("row_COM7", 60.0);
    // This sends "Syncing" at once and is remembered by the same port, which makes the first
    // awaited call below a repeat that goes straight on.
    port.now().set_status("Syncing");
    asio::io_context context;
    std::vector<std::string> done;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            co_await port.set_status("Syncing");
            done.push_back("repeated status");
            co_await port.set_status("Saving");
            done.push_back("new status");
        },
        asio::detached);
    // poll() runs the handlers that are ready and returns without waiting for timers. The
    // coroutine therefore passes the repeated status, sends "Saving" and stops in the pause before
    // it can record "new status"; run() would sit through the whole minute.
    context.poll();
    EXPECT_EQ(done, std::vector<std::string>{"repeated status"})
        << "the call that was sent is still in its pause";
    EXPECT_EQ(drain("row_COM7"),
              (std::vector<std::string>{R"(set_status ["Syncing"])", R"(set_status ["Saving"])"}));
}

}  // namespace
}  // namespace kelvo
