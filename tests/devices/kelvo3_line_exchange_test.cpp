/*
 * Checks how a command goes out and its reply is picked from the incoming lines. ScriptedLink
 * plays the sensor: respond supplies the bytes that follow a write, and incoming holds what is
 * still unread. run_task drives the coroutine to its end and rethrows what it threw. The matching
 * rule is tested alone first, then whole exchanges, by their result and, in places, by what they
 * leave unread.
 */
#include "devices/kelvo3/line_exchange.h"

#include <gtest/gtest.h>

#include "devices/scripted_link.h"

namespace kelvo::kelvo3 {
namespace {

using testing::run_task;
using testing::ScriptedLink;

// The direction matters: "ack" passes for "ackclear" because the line may stop early, while
// "ackclearx" runs past the expected text and fails. An empty line is a leading part of
// everything, so only the whole rule turns it down.
TEST(Kelvo3ReplyMatch, TheLineMustBeALeadingPartOfTheExpectedTextIgnoringCase) {
    struct Case {
        const char* line;
        const char* expect;
        ReplyMatch rule;
        bool matches;
    } cases[] = {
        {"ackclear", "ackclear", ReplyMatch::leading_part, true},
        {"ACKclear", "ackclear", ReplyMatch::leading_part, true},
        {"ack", "ackclear", ReplyMatch::leading_part, true},
        {"", "ackclear", ReplyMatch::leading_part, true},
        {"ackclearx", "ackclear", ReplyMatch::leading_part, false},
        {"ERR unknown command", "ack", ReplyMatch::leading_part, false},
        {"ackdumpstart", "ackdumpstart", ReplyMatch::whole, true},
        {"ACKDUMPSTART", "ackdumpstart", ReplyMatch::whole, true},
        {"", "ackdumpstart", ReplyMatch::whole, false},
        {"ack", "ackdumpstart", ReplyMatch::whole, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reply_matches(c.line, c.expect, c.rule), c.matches)
            << '"' << c.line << "\" vs \"" << c.expect << '"';
}

TEST(Kelvo3LineExchange, ReadsOnUntilTheExpectedLineAndReturnsItTrimmed) {
    ScriptedLink link;
    // The first two lines are not leading parts of "ackstamp" and are passed over; the third
    // matches only once its outer spaces are trimmed.
    link.respond = [](const std::string&) { return "BLE | stop\r\nERR x\r\n ackstamp \r\n"; };
    const auto line = run_task(exchange_oneline(link, "stamp5\n", "ackstamp", 3.0, false));
    EXPECT_EQ(line, "ackstamp");
    EXPECT_EQ(link.written, std::vector<std::string>{"stamp5\n"});
    EXPECT_TRUE(link.incoming.empty());
}

TEST(Kelvo3LineExchange, WithoutExpectationTheFirstLineIsTheReplyAndNoResponseReadsNothing) {
    ScriptedLink link;
    link.respond = [](const std::string&) { return "kelvo3 3.7.2 fwid:300\r\nmore\r\n"; };
    EXPECT_EQ(run_task(exchange_oneline(link, "ver\n", "", 2.0, false)), "kelvo3 3.7.2 fwid:300");
    // Drops the unread "more" line, so that what incoming holds at the end can only come from the
    // second write.
    link.incoming.clear();
    EXPECT_EQ(run_task(exchange_oneline(link, "stop\n", "", 2.0, true)), std::nullopt);
    EXPECT_FALSE(link.incoming.empty()) << "nothing was read";
}

TEST(Kelvo3LineExchange, NoMatchingLineIsATimeout) {
    ScriptedLink link;
    // The error line is skipped like other unmatched text, and the script then has no further
    // line, so the timeout comes at once instead of after 2 seconds.
    link.respond = [](const std::string&) { return "ERR unknown command\r\n"; };
    EXPECT_THROW(run_task(exchange_oneline(link, "clear\n", "ackclear", 2.0, false)),
                 SerialCommTimeout);
}

TEST(Kelvo3LineExchange, MultilineKeepsEveryLineUpToTheEndMarker) {
    ScriptedLink link;
    link.respond = [](const std::string&) { return "ver: 1\r\nused: 5\r\n====\r\nafter\r\n"; };
    // Unlike the one-line exchange, the lines keep their \r\n, the marker is part of the result,
    // and what follows it stays unread.
    const auto lines = run_task(exchange_multiline(link, "s()\n", "====", 2.0));
    EXPECT_EQ(lines, (std::vector<std::string>{"ver: 1\r\n", "used: 5\r\n", "====\r\n"}));
    EXPECT_EQ(link.incoming, "after\r\n");
}

}  // namespace
}  // namespace kelvo::kelvo3
