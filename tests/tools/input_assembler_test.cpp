/*
 * Checks the splitter that turns one byte stream into text lines and binary blocks of a given
 * length. The line handler may call expect_block; the bytes that follow, even in the same feed,
 * then belong to the block until it is full or its time runs out. The caller passes the time to
 * feed and tick, so no test has to wait.
 */
#include "input_assembler.h"

#include <gtest/gtest.h>

#include <vector>

using kelvo::sim::InputAssembler;

TEST(InputAssembler, LinesAndBlocksInOneStream) {
    InputAssembler a;
    std::vector<std::string> lines;
    std::vector<std::string> blocks;
    a.set_line_handler([&](const std::string& line) {
        lines.push_back(line);
        if (line == "*")
            a.expect_block(
                4, [&](const std::string& b) { blocks.push_back(b); }, 1.0, nullptr);
    });
    a.feed("\nver\r\n*\n\x01\x02", 0.0);
    // The newline here is the block's third byte, not a line end: 01 02 0A 03 fills the four, and
    // the next newline gives the empty line.
    a.feed(std::string("\n\x03", 2) + "\ns\n", 0.1);
    EXPECT_EQ(lines, (std::vector<std::string>{"", "ver", "*", "", "s"}));
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0], std::string("\x01\x02\n\x03", 4));
}

TEST(InputAssembler, AnIncompleteBlockTimesOutAndLinesResume) {
    InputAssembler a;
    std::vector<std::string> lines;
    std::string partial = "none";
    a.set_line_handler([&](const std::string& line) { lines.push_back(line); });
    a.expect_block(10, nullptr, 1.0, [&](const std::string& p) { partial = p; });
    a.feed("abc", 5.0);
    a.tick(5.5);
    EXPECT_TRUE(a.in_block());
    a.tick(6.1);
    EXPECT_FALSE(a.in_block());
    EXPECT_EQ(partial, "abc");
    a.feed("ver\n", 6.2);
    EXPECT_EQ(lines, (std::vector<std::string>{"ver"}));
}

TEST(InputAssembler, AnOverlongLineIsDropped) {
    InputAssembler a;
    std::vector<std::string> lines;
    a.set_line_handler([&](const std::string& line) { lines.push_back(line); });
    a.feed(std::string(InputAssembler::kMaxLine + 10, 'x') + "\nok\n", 0.0);
    EXPECT_EQ(lines, (std::vector<std::string>{"ok"}));
}
