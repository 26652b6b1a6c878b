/*
 * Pins how DateTime values are written to text and read back under a directive format, and how a
 * format is guessed from the text alone. The single steps come first: writing, strict reading,
 * then detection, which gives a format or nothing. The last test joins them, since
 * parse_datetime_detect hands the detected format to the parser. Failures are reported as
 * UnknownTimeFormat when no shape is recognised and as TimeParseError when a format is there but
 * the text does not fit it.
 */
#include "core/time_format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvo {
namespace {

using ::testing::HasSubstr;

// All fields differ, and month, day, minute and second have one digit, so a swapped directive or
// lost padding shows in the text.
const DateTime kSample{2017, 3, 5, 14, 2, 7, 123456};

// Numbers are padded to the width of their directive: year 5 becomes 0005 and 6 microseconds
// become 000006. %% stays two signs, unlike in strftime.
TEST(TimeFormatTest, WritesDirectivesAndLiterals) {
    const struct {
        DateTime value;
        const char* format;
        const char* text;
    } cases[] = {
        {kSample, "%Y/%m/%d %H:%M:%S.%f", "2017/03/05 14:02:07.123456"},
        {kSample, "%Y-%m-%d_%H-%M-%S", "2017-03-05_14-02-07"},
        {kSample, "%Y_%m_%d_%H-%M-%S", "2017_03_05_14-02-07"},
        {kSample, "%Y/01/01", "2017/01/01"},
        {kSample, "%y", "17"},
        {{5, 1, 2, 3, 4, 5, 6}, "%Y/%m/%d %H:%M:%S.%f", "0005/01/02 03:04:05.000006"},
        {kSample, "%Z %% 100%", "%Z %% 100%"},  // only the listed directives are special
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_datetime(c.value, c.format), c.text) << c.format;
    }
}

// The digits of %f are decimal places, not a count of microseconds: 45 gives 450000 and 050 gives
// 50000. Two-digit years turn at 69, which is 1969, while 68 is 2068. Fields the format does not
// name come from 1900-01-01 00:00:00.
TEST(TimeFormatTest, ReadsFieldsOfOneOrTwoDigitsAndFractionsAsDecimals) {
    const struct {
        const char* text;
        const char* format;
        DateTime value;
    } cases[] = {
        {"14:02:07:45 03/05/17", "%H:%M:%S:%f %m/%d/%y", {2017, 3, 5, 14, 2, 7, 450000}},
        {"1:2:3:050 3/5/69", "%H:%M:%S:%f %m/%d/%y", {1969, 3, 5, 1, 2, 3, 50000}},
        {"23:59:59:7 12/31/68", "%H:%M:%S:%f %m/%d/%y", {2068, 12, 31, 23, 59, 59, 700000}},
        {"2017/3/5 4:2:7.123456", "%Y/%m/%d %H:%M:%S.%f", {2017, 3, 5, 4, 2, 7, 123456}},
        {"2016-02-29 00:00:00", "%Y-%m-%d %H:%M:%S", {2016, 2, 29}},
        {"2017", "%Y", {2017, 1, 1}},
        {"2017/01/01", "%Y/01/01", {2017, 1, 1}},
        {"14:02", "%H:%M", {1900, 1, 1, 14, 2}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_datetime(c.text, c.format), c.value) << c.text;
    }
}

// Hour 24 already fails against the pattern, while 29 February 2017 fits it and fails as a date.
// %f takes at most six digits, so a seventh is left over as unconverted data.
TEST(TimeFormatTest, RejectsTextThatDoesNotFitTheFormat) {
    const struct {
        const char* text;
        const char* format;
        const char* message;
    } cases[] = {
        {"2017/13/05", "%Y/%m/%d", "does not match format '%Y/%m/%d'"},
        {"17/03/05", "%Y/%m/%d", "does not match"},
        {"2017/03/5x", "%Y/%m/%d", "unconverted data remains: x"},
        {"2017/03/05 14:02:07.1234567", "%Y/%m/%d %H:%M:%S.%f", "unconverted data remains: 7"},
        {"2017/03/05", "%Y/%m/%d %H:%M:%S.%f", "does not match"},
        {"2017/03/05 24:00:00.0", "%Y/%m/%d %H:%M:%S.%f", "does not match"},
        {"2017/03/05 12:60:00.0", "%Y/%m/%d %H:%M:%S.%f", "does not match"},
        {"2017/03/05 12:00:00.", "%Y/%m/%d %H:%M:%S.%f", "does not match"},
        {"2017/02/29", "%Y/%m/%d", "day is out of range for month"},
        {"1900/02/29", "%Y/%m/%d", "day is out of range for month"},
        {"0000/01/01", "%Y/%m/%d", "year is out of range"},
        {"", "%Y", "does not match"},
    };
    for (const auto& c : cases) {
        try {
            parse_datetime(c.text, c.format);
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const TimeParseError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.text;
        }
    }
}

// Each separator is copied on its own, so mixed ones are kept. Detection looks at the shape only:
// seven fraction digits still give %f, though the parser would then refuse the seventh.
TEST(TimeFormatTest, DetectsTheKnownShapesAndCopiesTheirSeparators) {
    const struct {
        const char* text;
        const char* format;  // nullptr: not recognised
    } cases[] = {
        {"2017/03/05", "%Y/%m/%d"},
        {"2017-03/05", "%Y-%m/%d"},
        {"03/05/2017", "%m/%d/%Y"},
        {"2017:03:05 14:02:07", "%Y:%m:%d %H:%M:%S"},
        {"2017:03:05 14:02:07.5", "%Y:%m:%d %H:%M:%S.%f"},
        {"2017/03/05 14:02:07.1234567", "%Y/%m/%d %H:%M:%S.%f"},
        {"2017-03-05_14:02", "%Y-%m-%d_%H:%M"},
        {"2017/03/05\t14:02", "%Y/%m/%d\t%H:%M"},
        {"2017/03/05\n", "%Y/%m/%d"},  // the end anchor allows one final newline
        {"2017.03.05", nullptr},
        {"2017:03:05", nullptr},
        {"2017/3/5", nullptr},
        {"17/03/05", nullptr},
        {" 2017/03/05", nullptr},
        {"2017/03/05 ", nullptr},
        {"2017/03/05 14:02:07.", nullptr},
        {"2017/03/05 14", nullptr},
        {"2017/03/05\n\n", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const auto detected = detect_time_format(c.text);
        // The null check must come first, as a null pointer cannot be compared as text.
        if (c.format) {
            EXPECT_EQ(detected, c.format) << c.text;
        } else {
            EXPECT_EQ(detected, std::nullopt) << c.text;
        }
    }
}

// A given format switches detection off, even for text that detection would know. The final
// newline passes detection but is left over in the parser, hence TimeParseError.
TEST(TimeFormatTest, ParsesWithTheDetectedFormatUnlessOneIsGiven) {
    EXPECT_EQ(parse_datetime_detect("03/05/2017"), (DateTime{2017, 3, 5}));
    EXPECT_EQ(parse_datetime_detect("2017-03/05_14:02:07.5"),
              (DateTime{2017, 3, 5, 14, 2, 7, 500000}));
    EXPECT_EQ(parse_datetime_detect("05.03.2017", "%d.%m.%Y"), (DateTime{2017, 3, 5}));
    EXPECT_THROW(parse_datetime_detect("2017/03/05", "%d.%m.%Y"), TimeParseError);
    EXPECT_THROW(parse_datetime_detect("2017/03/05\n"), TimeParseError);

    try {
        parse_datetime_detect("2017.03.05");
        ADD_FAILURE() << "no error";
    } catch (const UnknownTimeFormat& e) {
        EXPECT_STREQ(e.what(), "Unknown utctime string format:2017.03.05");
    }
}

}  // namespace
}  // namespace kelvo
