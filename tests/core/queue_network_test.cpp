/*
 * Drives named queues of Json messages through one QueueNetwork: a put stores a message under a
 * name and then runs that queue's callback, and get, peek or gets reads it from there. A queue has
 * to exist before a message can stay in it. The fixture turns off the pause that each put
 * otherwise makes, so that tests with thousands of messages stay quick. The last test covers the
 * call messages that travel through such queues, from make_call through parse to the handler a
 * dispatcher finds by name.
 */
#include "core/queue_network.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace kelvo {
namespace {

class QueueNetworkTest : public ::testing::Test {
  protected:
    void SetUp() override { net.set_put_pause(std::chrono::microseconds(0)); }
    QueueNetwork net;
};

// Iterating over gets takes the messages out one by one, so the queue is empty afterwards.
std::vector<Json> drain(QueueNetwork& net, const std::string& name) {
    std::vector<Json> out;
    for (auto& msg : net.gets(name)) out.push_back(msg);
    return out;
}

TEST_F(QueueNetworkTest, MessagesToAMissingQueueAreLostUntilItExists) {
    // Putting to an unknown name neither throws nor creates the queue. The message is dropped, not
    // kept for later, which is why the new queue starts out empty.
    net.put("row_COM7", {{"fn", "set_status"}});
    EXPECT_FALSE(net.hasQueue("row_COM7"));
    net.newQueue("row_COM7");
    EXPECT_FALSE(net.get("row_COM7"));
    net.put("row_COM7", {{"n", 1}});
    EXPECT_EQ(net.get("row_COM7"), Json({{"n", 1}}));
}

TEST_F(QueueNetworkTest, NewQueueReplacesPendingMessagesAndCallback) {
    int calls = 0;
    net.newQueue("q", [&] { ++calls; });
    for (int i = 0; i < 3; ++i) net.put("q", i);
    net.newQueue("q");
    EXPECT_FALSE(net.peek("q"));
    net.put("q", 4);
    // The three puts before the replacement each ran the callback. The fourth went to a queue made
    // without one, so the count stays at 3.
    EXPECT_EQ(calls, 3);
}

TEST_F(QueueNetworkTest, GetsOnAMissingNameYieldsNothingAndCreatesNoQueue) {
    EXPECT_TRUE(drain(net, "nothing").empty());
    EXPECT_FALSE(net.hasQueue("nothing"));
    EXPECT_FALSE(net.get("nothing"));
    EXPECT_FALSE(net.peek("nothing"));
}

TEST_F(QueueNetworkTest, SetCallBackOnMissingQueueNamesTheExistingOnes) {
    net.newQueue("a");
    net.newQueue("b");
    try {
        // Reading a missing name is harmless, but setting a callback on one is an error, since the
        // callback would otherwise be lost unnoticed.
        net.setCallBack("x", [] {});
        FAIL() << "no error";
    } catch (const ReceiverNotFound& e) {
        EXPECT_STREQ(e.what(), "Receiver 'x' not found in ['a', 'b']");
    }
}

TEST_F(QueueNetworkTest, CallbackRunsAfterTheMessageIsVisibleAndTheLockIsFree) {
    std::optional<Json> seen;
    // The callback goes back into the network from inside put. It would block if put still held a
    // plain lock, and seen would stay empty if it ran before the message was stored.
    net.newQueue("q", [&] { seen = net.peek("q"); });
    net.put("q", "hello");
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, "hello");
}

TEST_F(QueueNetworkTest, ConsumerPuttingIntoItsOwnQueueWhileDrainingTakesTheMessageInTheSameDrain) {
    std::vector<Json> handled;
    net.newQueue("self");
    net.setCallBack("self", [&] {
        // A drain inside the callback: handling message 1 puts a follow-up into the same queue.
        static thread_local int depth = 0;
        // The inner put runs this callback again on the same thread. The depth is then 1, so the
        // nested call skips the drain and leaves message 2 for the outer loop. Without the guard
        // the nested call would take it.
        if (depth++ == 0) {
            for (auto& msg : net.gets("self")) {
                handled.push_back(msg);
                if (msg == 1) net.put("self", 2);
            }
        }
        --depth;
    });
    net.put("self", 1);
    // gets has to look at the queue again at each step: a snapshot taken at the start would hold
    // message 1 alone and leave 2 behind.
    EXPECT_EQ(handled, (std::vector<Json>{1, 2}));
    EXPECT_FALSE(net.peek("self"));
}

TEST_F(QueueNetworkTest, ConcurrentProducersLoseNothingAndKeepEachProducersOrder) {
    constexpr int producers = 8;
    constexpr int per_producer = 2000;
    net.newQueue("q");
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < per_producer; ++i) net.put("q", {{"p", p}, {"i", i}});
        });
    }
    // A consumer draining concurrently, as the UI thread does.
    std::vector<Json> got;
    std::atomic<bool> done{false};
    std::thread consumer([&] {
        // done is read before the queue is. Once it is true, all producers have been joined and
        // nothing more can arrive, so an empty queue then means that every message was taken.
        while (!done.load() || net.peek("q")) {
            for (auto& msg : net.gets("q")) got.push_back(msg);
        }
    });
    for (auto& t : threads) t.join();
    done = true;
    consumer.join();
    ASSERT_EQ(got.size(), static_cast<size_t>(producers * per_producer));
    // next[p] is the number expected from producer p. Messages of different producers may
    // interleave freely, but those of one must count 0, 1, 2 and so on.
    std::vector<int> next(producers, 0);
    for (const auto& msg : got) {
        const int p = msg["p"];
        ASSERT_EQ(msg["i"].get<int>(), next[p]) << "producer " << p << " out of order";
        ++next[p];
    }
}

TEST_F(QueueNetworkTest, TenPutsBeforeADrainAreHandledInOneDrainInOrder) {
    net.newQueue("row_COM1");
    for (int i = 0; i < 10; ++i) net.put("row_COM1", i);
    std::vector<Json> expected;
    for (int i = 0; i < 10; ++i) expected.push_back(i);
    EXPECT_EQ(drain(net, "row_COM1"), expected);
}

TEST_F(QueueNetworkTest, PutHoldsTheQueueForTheThrottlePause) {
    net.set_put_pause(std::chrono::milliseconds(1));
    net.newQueue("q");
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) net.put("q", i);
    // Twenty puts of at least 1 ms each give 20 ms. There is no upper bound, as a sleep may last
    // longer than asked.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

TEST_F(QueueNetworkTest, ClearQueueAndClearAll) {
    net.newQueue("a");
    net.newQueue("b");
    net.put("a", 1);
    net.put("b", 2);
    net.clearqueue("a");
    EXPECT_FALSE(net.peek("a"));
    EXPECT_TRUE(net.peek("b"));
    net.clearallqueues();
    EXPECT_FALSE(net.peek("b"));
    EXPECT_THROW(net.clearqueue("missing"), ReceiverNotFound);
}

TEST(CallMessageTest, ParseAndDispatch) {
    // An object without "fn" and a value that is no object both give an empty result, not an
    // exception.
    EXPECT_FALSE(CallMessage::parse(Json{{"ping", "x"}}));
    EXPECT_FALSE(CallMessage::parse(Json("text")));
    auto call = CallMessage::parse(make_call("set_status", {"Syncing"}));
    ASSERT_TRUE(call);
    EXPECT_EQ(call->fn, "set_status");
    EXPECT_EQ(call->args, Json({"Syncing"}));
    EXPECT_TRUE(call->kwargs.empty());

    CallDispatcher dispatcher;
    Json received;
    dispatcher.add("do_flashid", [&](const Json& args, const Json& kwargs) {
        received = {{"args", args}, {"kwargs", kwargs}};
    });
    EXPECT_TRUE(
        dispatcher.dispatch(*CallMessage::parse(make_call("do_flashid", {5}, {{"fast", true}}))));
    EXPECT_EQ(received, Json({{"args", {5}}, {"kwargs", {{"fast", true}}}}));
    // A call with nothing but "fn" still parses. Dispatching a name that has no handler reports
    // false and does not throw.
    EXPECT_FALSE(dispatcher.dispatch(*CallMessage::parse(Json{{"fn", "unknown"}})));
}

}  // namespace
}  // namespace kelvo
