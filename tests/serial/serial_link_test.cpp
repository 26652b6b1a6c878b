// The exchange every first- and second-generation link shares, against a sensor that never
// stops sending: it ends within its bounds, and a long sound reply is still collected whole.
#include "serial/serial_link.h"

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/wait.h"
#include "serial/serial_errors.h"

namespace kelvo {
namespace {

using ::testing::HasSubstr;

// A link whose received bytes come from `next` (called at each read); it counts what it
// handed out. After `limit` bytes it falls silent, so that an exchange without bounds ends in
// its silence time-out rather than never.
class FeedLink : public SerialLink {
  public:
    using Feed = std::function<std::string(std::size_t handed)>;
    FeedLink(Feed next, std::size_t limit = 64u << 20) : next_(std::move(next)), limit_(limit) {}

    std::size_t handed = 0;

    bool isOpen() override { return true; }
    void close() override {}
    void purge() override {}
    std::string readBytes() override {
        if (handed >= limit_) return {};
        std::string bytes = next_(handed);
        handed += bytes.size();
        return bytes;
    }
    void writeChars(const std::string&, double) override {}
    void writeBytes(const std::vector<int>&, double) override {}

  protected:
    void waitreadable(double seconds) override {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
    [[noreturn]] void pingpongtimeout() const override { throw std::runtime_error("Timeout"); }

  private:
    Feed next_;
    std::size_t limit_;
};

// Reads of `size` bytes cut from an endless repetition of `text`.
FeedLink::Feed endless(std::string text, std::size_t size) {
    return [text = std::move(text), size](std::size_t handed) {
        std::string bytes;
        for (std::size_t i = 0; i < size; ++i) bytes.push_back(text[(handed + i) % text.size()]);
        return bytes;
    };
}

using Exchange = std::function<void(SerialLink&)>;

TEST(SerialLinkBounds, AReplyThatNeverEndsFailsOnceItPassesTheCap) {
    const struct Case {
        const char* name;
        FeedLink::Feed feed;
        Exchange exchange;
    } cases[] = {
        {"endless garbage, text exchange", endless("\x01garbage\xff<x", 4096),
         [](SerialLink& link) { link.pingpong("ver\n", 0, "[<@]ver", "-ok-", 2.0); }},
        {"one 10 MB line, text exchange", endless("a", 4096),
         [](SerialLink& link) { link.pingpong("ver\n", 0, "[<@]ver", "-ok-", 2.0); }},
        {"one 10 MB line, byte exchange", endless("a", 4096),
         [](SerialLink& link) { link.pingpongbytes(Json("db100\n"), 0, "<db100", "-ok-", 2.0); }},
        {"one 10 MB line, binary command with text reply", endless("a", 4096),
         [](SerialLink& link) {
             link.pingpongbytes_old_compat(Json::array({1, 2}), 0, "-ok-", "-ok-", 2.0);
         }},
        {"echo then records that never end", endless("<db100\r\nib\x01\x00\x01zz", 512),
         [](SerialLink& link) { link.pingpongbytes(Json("db100\n"), 0, "<db100", "-ok-", 2.0); }},
    };
    // Unscaled: the feed is never silent, so nothing waits, and the deadline (two minutes)
    // stays far behind the cap even where regex searching is slow (sanitizer builds).
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FeedLink link(c.feed, 10u << 20);
        try {
            c.exchange(link);
            ADD_FAILURE() << "the exchange succeeded";
        } catch (const SerialCommTimeout& e) {
            EXPECT_THAT(e.what(), HasSubstr("longer than"));
        }
        EXPECT_LE(link.handed, SerialLink::kReplyCap + 4096) << "read on past the cap";
    }
}

TEST(SerialLinkBounds, AReplyThatTricklesForEverFailsAtTheDeadline) {
    // 20 s of silence is 200 ms, the deadline about 1.4 s: a loaded machine that leaves the
    // reader unscheduled for a moment must not read the trickle as silence.
    ScopedTimescale fast(0.01);
    // One byte every millisecond: never silent for the time-out, far below the cap.
    auto last = std::chrono::steady_clock::now();
    FeedLink link([&](std::size_t) {
        const auto now = std::chrono::steady_clock::now();
        if (now - last < std::chrono::milliseconds(1)) return std::string();
        last = now;
        return std::string("x");
    });
    try {
        link.pingpong("ver\n", 0, "[<@]ver", "-ok-", 20.0);
        ADD_FAILURE() << "the exchange succeeded";
    } catch (const SerialCommTimeout& e) {
        EXPECT_THAT(e.what(), HasSubstr("still arriving"));
    }
    // Without the deadline the trickle would have run to the feed's 64 MB.
    EXPECT_LT(link.handed, SerialLink::kReplyCap);
}

// A quarter megabyte of text in small reads before the marker (in real time): each arrival is
// searched only at its tail, and patterns split across reads, or lying before the last reads,
// are found.
TEST(SerialLinkBounds, ALongSoundReplyInSmallPiecesIsCollectedWhole) {
    const std::string reply = "<ver\r\n" + std::string(256 * 1024, 'r') + "\r\n-ok-";
    FeedLink link(
        [&](std::size_t handed) { return handed < reply.size() ? reply.substr(handed, 7) : ""; });
    EXPECT_TRUE(link.pingpong("ver\n", 0, "[<@]ver", "-ok-", 2.0) == reply);
    FeedLink bytes(
        [&](std::size_t handed) { return handed < reply.size() ? reply.substr(handed, 7) : ""; });
    EXPECT_TRUE(bytes.pingpongbytes(Json("ver\n"), 0, "<ver", "-ok-", 2.0) == reply);
    FeedLink text(
        [&](std::size_t handed) { return handed < reply.size() ? reply.substr(handed, 7) : ""; });
    EXPECT_TRUE(text.pingpongbytes_old_compat(Json::array({1}), 0, "<VER", "-OK-", 2.0) == reply);
}

}  // namespace
}  // namespace kelvo
