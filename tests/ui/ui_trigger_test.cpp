/*
 * Checks that queue puts from any thread lead to drains on the thread that runs the Qt event loop.
 * A trigger's callback is given to a queue, a put requests a drain, and the next frame runs it;
 * requests made before that frame merge into one. The drain takes everything waiting with gets(),
 * so merging loses no message. wait_until() and frame() run the frames here.
 */
#include "ui/ui_trigger.h"

#include <QThread>
#include <atomic>
#include <thread>

#include "qt_test_support.h"

namespace kelvo {
namespace {

class UiTriggerTest : public testing::QtBusTest {};

TEST_F(UiTriggerTest, PutsFromWorkerThreadsBeforeTheFrameLeadToOneDrainInOrder) {
    std::vector<Json> seen;
    int drains = 0;
    Qt::HANDLE drain_thread = nullptr;
    UiTrigger trigger([&] {
        ++drains;
        drain_thread = QThread::currentThreadId();
        for (auto& msg : qnet().gets("q")) seen.push_back(msg);
    });
    qnet().newQueue("q", trigger.callback());

    std::thread worker([] {
        for (int i = 0; i < 10; ++i) qnet().put("q", i);
    });
    // Joining before the event loop runs puts all ten messages in the queue ahead of the first
    // frame, which is why one drain is expected.
    worker.join();
    ASSERT_TRUE(wait_until([&] { return drains > 0; }));
    // A further frame finds nothing more to do.
    frame();

    EXPECT_EQ(drains, 1);
    EXPECT_EQ(drain_thread, QThread::currentThreadId());
    ASSERT_EQ(seen.size(), 10u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(seen[i], i);
}

TEST_F(UiTriggerTest, ManyThreadsHammeringOneTriggerNeverLoseAMessage) {
    std::atomic<int> handled{0};
    UiTrigger trigger([&] {
        for (auto& msg : qnet().gets("q")) {
            (void)msg;
            ++handled;
        }
    });
    qnet().newQueue("q", trigger.callback());
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([] {
            for (int i = 0; i < 500; ++i) qnet().put("q", i);
        });
    // Frames run while the workers put: every message must be taken by some drain.
    ASSERT_TRUE(wait_until([&] { return handled.load() == 2000; }, 10000));
    for (auto& worker : workers) worker.join();
    // One more frame after the workers have ended would show a message handled twice.
    frame();
    EXPECT_EQ(handled.load(), 2000);
}

TEST_F(UiTriggerTest, AMessagePutWhileDrainingIsTakenWithoutBlocking) {
    std::vector<Json> seen;
    UiTrigger trigger([&] {
        for (auto& msg : qnet().gets("q")) {
            seen.push_back(msg);
            // This put requests a drain from inside the running one; the second message must
            // arrive without a deadlock.
            if (msg == "first") qnet().put("q", "second");
        }
    });
    qnet().newQueue("q", trigger.callback());
    qnet().put("q", "first");
    ASSERT_TRUE(wait_until([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen, (std::vector<Json>{"first", "second"}));
}

TEST_F(UiTriggerTest, ACallbackThatOutlivesItsTriggerDoesNothing) {
    int drains = 0;
    // Declared outside the block so that it outlives the trigger.
    QueueCallback callback;
    {
        UiTrigger trigger([&] { ++drains; });
        callback = trigger.callback();
        callback();  // requested, then the trigger goes before the frame
    }
    // Calling it again after the trigger has gone must be harmless too.
    callback();
    frame();
    EXPECT_EQ(drains, 0);
}

TEST_F(UiTriggerTest, DrainsOfDifferentQueuesRunInTheSameFrame) {
    int a = 0;
    int b = 0;
    UiTrigger first([&] { ++a; });
    UiTrigger second([&] { ++b; });
    first();
    second();
    first();
    // Three requests give two drains, as the repeated request of the first trigger joins the one
    // already pending.
    EXPECT_EQ(frame(), 2);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 1);
}

}  // namespace
}  // namespace kelvo
