// The second generation's identification reply and status keys.
#include <gtest/gtest.h>

#include "devices/kelvo2/replies.h"

namespace kelvo::kelvo2 {
namespace {

// A full reply yields a result whose serial stays text while the numbers are parsed.
TEST(Kelvo2Replies, Identification) {
    const auto ver =
        parse_ver_reply("<ver\r\nkelvo2 serial:2200417 blver:6 appsha:77 fw2appsha:12\r\n-ok-");
    ASSERT_TRUE(ver);
    EXPECT_EQ(ver->serial, "2200417");
    EXPECT_EQ(ver->bootloadver, 6);
    EXPECT_EQ(ver->appsha, 77);
    EXPECT_FALSE(ver->inbootloader);
    // The bootloader's reply has no closing "-ok-", yet it must parse.
    EXPECT_TRUE(parse_ver_reply("@ver\r\nBootloader kelvo2 serial:1 blver:5 appsha:0 fw2appsha:0")
                    ->inbootloader);
    // The first reply without its fw2appsha: one absent field voids the whole result.
    EXPECT_FALSE(parse_ver_reply("<ver\r\nkelvo2 serial:2200417 blver:6 appsha:77\r\n-ok-"));
}

TEST(Kelvo2Replies, StatusKeys) {
    EXPECT_EQ(kelvo2_status_keys().size(), 26u);
}

}  // namespace
}  // namespace kelvo::kelvo2
