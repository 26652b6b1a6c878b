#include "engine/upload_ledger.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

// A download kept in pieces is recognised by the same digest as its bytes joined.
TEST(UploadLedgerTest, ADownloadHeldInPiecesHasTheDigestOfItsBytes) {
    const auto whole = download_content("kelvo2", "1234", "the sensor's memory");
    const auto pieces = download_content(
        "kelvo2", "1234", std::vector<std::string_view>{"the sen", "", "sor's memory"});
    ASSERT_TRUE(whole && pieces);
    EXPECT_EQ(pieces->sensor, "kelvo2:1234");
    EXPECT_EQ(pieces->digest, whole->digest);
    EXPECT_EQ(pieces->digest, UploadLedger::digest("the sensor's memory"));
    EXPECT_FALSE(download_content("kelvo2", "1234", std::vector<std::string_view>{"", ""}));
    EXPECT_FALSE(download_content("kelvo2", "", std::vector<std::string_view>{"data"}));
}

}  // namespace
}  // namespace kelvo
