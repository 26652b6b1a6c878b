/*
 * Checks base64_encode and base64_decode against fixed texts, including how far decoding is
 * tolerant: foreign characters are skipped, but an incomplete last group raises Base64Error.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

TEST(Base64Test, EncodesWithPadding) {
    const struct {
        // The last case gives its length of 3 explicitly, since a plain C string would end at the
        // zero byte.
        std::string bytes, text;
    } cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
                 {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\xfe\x00", 3), "//4A"}};
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.bytes), c.text);
        EXPECT_EQ(base64_decode(c.text), c.bytes);
    }
}

TEST(Base64Test, DecodeSkipsForeignCharactersAndStopsAtCompletingPadding) {
    EXPECT_EQ(base64_decode("Zm9v\n"), "foo");
    EXPECT_EQ(base64_decode("Zm\r\n9v Yg==\n"), "foob");
    EXPECT_EQ(base64_decode("Zg==Zm9v"), "f") << "text ends at the completing padding";
    EXPECT_EQ(base64_decode("=Zm9v"), "foo") << "padding in front of data is skipped";
}

TEST(Base64Test, DecodeRejectsIncompleteGroups) {
    EXPECT_THROW(base64_decode("Zm9"), Base64Error);
    EXPECT_THROW(base64_decode("Zg="), Base64Error);
    try {
        // Five data characters are one full group and one left over, whose 6 bits cannot fill a
        // byte.
        base64_decode("Zm9vY");
        FAIL() << "no error";
    } catch (const Base64Error& e) {
        EXPECT_STREQ(e.what(),
                     "Invalid base64-encoded string: number of data characters (5) cannot be 1 "
                     "more than a multiple of 4");
    }
}

}  // namespace
}  // namespace kelvo
