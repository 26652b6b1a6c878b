/*
 * Checks three text producers by their exact output: the lines Logger writes to the terminal, the
 * helpers that turn loose values into booleans and strings, and the JSON writer with its styles.
 * The logger tests redirect standard output or standard error into a buffer, which has to be
 * collected again before the same stream can be captured anew.
 */
#include "core/logger.h"

#include <gtest/gtest.h>

#include "core/json_text.h"
#include "core/text_helpers.h"

namespace kelvo {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

TEST(LoggerTest, LineFormatPerLevel) {
    Logger log("dev_COM5");
    CaptureStdout();
    log.trace("t");
    log.debug("d");
    log.info("serial");
    log.warning("w");
    // With no exception being handled, an error writes just its line to standard output.
    log.error("e");
    EXPECT_EQ(GetCapturedStdout(),
              "TRACE | dev_COM5:t\nDEBUG | dev_COM5:d\nINFO | dev_COM5:serial\nWARN | dev_COM5:w\n"
              "ERROR | dev_COM5:e\n");
}

TEST(LoggerTest, WarningAppendsTheHandledErrorOnlyInsideAHandler) {
    Logger log("x");
    CaptureStdout();
    log.warning("outside");
    try {
        throw std::runtime_error("port gone");
    } catch (const std::exception&) {
        // The call passes no exception: the logger finds the one being handled by itself. For a
        // warning the trace follows on standard output, whereas an error sends it to standard
        // error.
        log.warning("inside");
    }
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(out.find("WARN | x:outside\n"), 0u);
    EXPECT_NE(out.find("WARN | x:inside\nstd::runtime_error: port gone\n"), std::string::npos);
}

TEST(LoggerTest, ErrorWritesTheTraceToStandardErrorUnlessExcInfoIsFalse) {
    Logger log("x");
    CaptureStdout();
    CaptureStderr();
    try {
        throw std::runtime_error("bad");
    } catch (const std::exception&) {
        // Without a message the line ends right after the colon.
        log.error();
        log.error("quiet", false);
    }
    EXPECT_EQ(GetCapturedStdout(), "ERROR | x:\nERROR | x:quiet\n");
    const std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("std::runtime_error: bad"), std::string::npos);
    // The first and last place of the word agree only if it occurs once, so the quiet call added
    // no trace. The check above rules out that both searches simply found nothing.
    EXPECT_EQ(err.find("bad"), err.rfind("bad")) << "exactly one trace";
}

TEST(TextHelpersTest, SanitizeBool) {
    struct Case {
        Json value;
        bool expected;
    };
    // Whole numbers are true unless zero, including -1. Text is compared without regard to case or
    // surrounding white space, so "  TRUE " and " 0\n" are accepted.
    for (const Case& c :
         {Case{true, true}, Case{false, false}, Case{2, true}, Case{0, false}, Case{-1, true},
          Case{"  TRUE ", true}, Case{"False", false}, Case{"1", true}, Case{" 0\n", false}}) {
        EXPECT_EQ(sanitize_bool(c.value), c.expected) << c.value.dump();
    }
    for (const Json& bad : {Json("yes"), Json(1.5), Json(nullptr), Json::array()}) {
        EXPECT_THROW(sanitize_bool(bad), UnknownBool) << bad.dump();
    }
    try {
        // The loop above has shown that this value throws, so only the wording is left to check
        // here.
        sanitize_bool("yes");
    } catch (const UnknownBool& e) {
        EXPECT_STREQ(e.what(), "Unknown bool: yes");
    }
}

TEST(TextHelpersTest, CanbestrAndUni2str) {
    EXPECT_TRUE(canbestr("plain"));
    EXPECT_FALSE(canbestr("M\xC3\xBCller"));
    EXPECT_FALSE(canbestr(5));
    EXPECT_EQ(uni2str(Json("M\xC3\xBCller")), "M\xC3\xBCller");
    // The literal is split because c is a hexadecimal digit and would otherwise become part of the
    // escape. The stray byte ff is dropped from the result.
    EXPECT_EQ(uni2str(std::string("ab\xFF"
                                  "c")),
              "abc");
    EXPECT_EQ(uni2str(Json(true)), "True");
    EXPECT_EQ(uni2str(Json(1.5)), "1.5");
}

TEST(JsonTextTest, PrettySortsIndentsAndWritesNumbersExactly) {
    // The members are given as b, a, u and z, y, so the sorted output cannot come from the order
    // of insertion.
    Json value = {
        {"b", 0.1}, {"a", {{"z", 1}, {"y", Json::array({true, nullptr})}}}, {"u", "\xC3\xBC"}};
    EXPECT_EQ(pretty(value),
              "{\n    \"a\":{\n        \"y\":[\n            true,\n            null\n        ],\n"
              "        \"z\":1\n    },\n    \"b\":0.1,\n    \"u\":\"\\u00fc\"\n}");
}

TEST(JsonTextTest, RealNumbersAsTheShortestExactText) {
    struct Case {
        double value;
        const char* text;
    };
    // The pairs around the limits show where the notation changes: 1e15 is still written out and
    // 1e16 is not, 0.0001 is written out and 0.00001 becomes 1e-05 with a two-digit exponent.
    for (const Case& c :
         {Case{1.0, "1.0"}, Case{0.1, "0.1"}, Case{1e15, "1000000000000000.0"}, Case{1e16, "1e+16"},
          Case{1.5e16, "1.5e+16"}, Case{123456.789, "123456.789"}, Case{0.0001, "0.0001"},
          Case{0.00001, "1e-05"}, Case{-2.5, "-2.5"}, Case{1520258527.05, "1520258527.05"},
          Case{-0.0, "-0.0"}, Case{5e-324, "5e-324"},
          Case{1.7976931348623157e308, "1.7976931348623157e+308"}}) {
        EXPECT_EQ(json_real_text(c.value), c.text);
        // Reading the text back must give the same double, so no digit is missing. For -0.0 this
        // proves nothing about the sign, as it equals 0.0, and only the text check above covers
        // it.
        EXPECT_EQ(std::strtod(c.text, nullptr), c.value) << c.text;
    }
    // These stand outside the loop because NaN is not equal even to itself and would fail the
    // check of reading back.
    EXPECT_EQ(json_real_text(std::numeric_limits<double>::quiet_NaN()), "NaN");
    EXPECT_EQ(json_real_text(-std::numeric_limits<double>::infinity()), "-Infinity");
}

TEST(JsonTextTest, StylesAndEscapes) {
    Json value = {{"b", 1}, {"a", "x\"\\\n\x01/\xF0\x9F\x98\x80"}};
    // The default style keeps the order of insertion and writes ASCII only, so the character
    // U+1F600 becomes the surrogate pair d83d de00.
    EXPECT_EQ(json_text(value, JsonTextStyle{}), R"({"b": 1, "a": "x\"\\\n\u0001/\ud83d\ude00"})");
    // This style sorts, puts everything on one line without spaces and leaves characters beyond
    // ASCII as UTF-8. Control characters are still escaped, as JSON demands.
    EXPECT_EQ(json_text(value, JsonTextStyle{true, -1, ",", ":", false}),
              "{\"a\":\"x\\\"\\\\\\n\\u0001/\xF0\x9F\x98\x80\",\"b\":1}");
    // A byte that is not valid UTF-8 is replaced by U+FFFD instead of causing an error.
    EXPECT_EQ(json_text(Json("\xFF"), JsonTextStyle{}), "\"\\ufffd\"");
    EXPECT_EQ(json_text(Json::object(), JsonTextStyle{true, 4, ",", ":"}), "{}");
    EXPECT_THROW(json_text(Json::binary({1, 2}), JsonTextStyle{}), std::invalid_argument);
}

}  // namespace
}  // namespace kelvo
