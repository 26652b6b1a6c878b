// The page transfer against a scripted bootloader: pages in order, progress, reports that
// fail a page, the variants' attempts and texts, the image length check.
#include <gtest/gtest.h>

#include "core/wait.h"
#include "firmware/page_image.h"
#include "firmware/page_transfer.h"
#include "serial/serial_errors.h"

namespace kelvo {
namespace {

// Answers like the bootloader: "+" to "*\n", "<length> <check>" and "-ok-" to a page.
class FakeBootloader : public BootloaderLink {
  public:
    // A page is noted only when its report is correct, so a page that was tried again appears
    // once.
    std::vector<int> pages_written;
    std::vector<std::string> commands;
    int wrong_reports = 0;  // the next n page reports carry a wrong check
    int wrong_length = 0;
    bool silent_val1 = false;

    // The patterns and times are ignored. A command the script does not know ends in a timeout,
    // just as a silent device would.
    std::string pingpong(const std::string& txping, double, const OptionalPattern&,
                         const OptionalPattern&, double) override {
        commands.push_back(txping);
        if (txping == "*\n") return "+";
        if (txping == "val1\n") {
            if (silent_val1) throw SerialCommTimeout();
            return "@val1\r\n-ok-\r\n";
        }
        throw SerialCommTimeout();
    }
    // The page comes as an array of byte values: the page number in front, the check byte at the
    // end, 1026 in all. Wrong checks are used up before wrong lengths.
    std::string pingpongbytes_old_compat(const Json& txping, double, const OptionalPattern&,
                                         const OptionalPattern&, double) override {
        long length = static_cast<long>(txping.size());
        long check = txping.back().get<int>();
        if (wrong_reports > 0) {
            --wrong_reports;
            // One more, modulo 256, is still a byte value and always differs from the right one.
            check = (check + 1) % 256;
        } else if (wrong_length > 0) {
            --wrong_length;
            length -= 1;
        } else {
            pages_written.push_back(txping.front().get<int>());
        }
        return std::to_string(length) + " " + std::to_string(check) + "\r\n-ok-\r\n";
    }
};

std::string two_page_image() {
    return make_page_image({{8 * 1024, 1}, {9 * 1024, 2}});
}

TEST(PageTransfer, WritesEveryPageInOrderThenValidates) {
    ScopedTimescale fast(0.001);
    FakeBootloader boot;
    std::vector<std::pair<int, int>> progress;
    downloadFirmwareBinary(boot, two_page_image(),
                           [&](int done, int count) { progress.emplace_back(done, count); });
    EXPECT_EQ(boot.pages_written, (std::vector<int>{8, 9}));
    // Progress is told before each page with the number already done, so two pages give 0 and 1 of
    // 2, and no call with 2 of 2 follows.
    EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{0, 2}, {1, 2}}));
    // val1 has to come last, when every page is written.
    EXPECT_EQ(boot.commands.back(), "val1\n");
}

TEST(PageTransfer, AWrongImageLengthSendsNothing) {
    FakeBootloader boot;
    // An empty image, and one of 2053 bytes where its header calls for 2054. The length is checked
    // before the first command, so the bootloader hears nothing of either.
    for (const std::string& image : {std::string(), two_page_image().substr(0, 2 + 2 * 1026 - 1)}) {
        try {
            downloadFirmwareBinary(boot, image);
            FAIL();
        } catch (const FirmwareTransferError& e) {
            EXPECT_EQ(std::string(e.what()), "Firmware data size failed");
        }
    }
    EXPECT_TRUE(boot.commands.empty());
}

TEST(PageTransfer, VariantsDifferInAttemptsAndTexts) {
    ScopedTimescale fast(0.001);
    struct Case {
        PageTransferVariant variant;
        int wrong_reports;
        bool fails;
        std::string text;
    };
    // Variant 6 gives up at the first bad report. Variant 5 tries a page three times, so two bad
    // reports are survived and a third ends the transfer, with the inner error's text put after
    // its own.
    const Case cases[] = {
        {kPageTransferVariant6, 1, true, "Error processing page 8"},
        {kPageTransferVariant5, 2, false, ""},  // third attempt passes
        {kPageTransferVariant5, 3, true, "Processing page 8 failed:Error processing page 8"},
    };
    for (const Case& c : cases) {
        FakeBootloader boot;
        boot.wrong_reports = c.wrong_reports;
        try {
            downloadFirmwareBinary(boot, two_page_image(), {}, c.variant);
            EXPECT_FALSE(c.fails);
            EXPECT_EQ(boot.pages_written, (std::vector<int>{8, 9}));
        } catch (const FirmwareTransferError& e) {
            EXPECT_TRUE(c.fails);
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
    FakeBootloader short_report;
    // The report says 1025 instead of 1026 with a correct check byte; the length alone has to fail
    // the page.
    short_report.wrong_length = 1;
    EXPECT_THROW(downloadFirmwareBinary(short_report, two_page_image()), FirmwareTransferError);

    FakeBootloader no_val1;
    no_val1.silent_val1 = true;
    try {
        downloadFirmwareBinary(no_val1, two_page_image(), {}, kPageTransferVariant5);
        FAIL();
    } catch (const FirmwareTransferError& e) {
        // rfind from position 0 can match only at the start, so just the beginning of the text is
        // fixed and the cause after it may vary.
        EXPECT_EQ(std::string(e.what()).rfind("Setting val1 failed:", 0), 0u);
    }
}

TEST(PageTransfer, BootloaderVersionsChooseTheirTransfer) {
    // Version 4 has no page transfer, so callers have to expect a null pointer.
    EXPECT_EQ(page_transfer_for(4), nullptr);
    EXPECT_EQ(page_transfer_for(5)->version(), 5);
    EXPECT_EQ(page_transfer_for(6)->version(), 6);
    // A version newer than the known ones gets the transfer of version 6.
    EXPECT_EQ(page_transfer_for(7)->version(), 6);
}

TEST(PageTransfer, ReportReading) {
    // The report is found behind other output; its second number is the check byte.
    EXPECT_EQ(read_page_report("@\r\n1026 17\r\n-ok-")->checksum, 17);
    // A length without a check byte is no report.
    EXPECT_FALSE(read_page_report("1026\r\n-ok-").has_value());
}

}  // namespace
}  // namespace kelvo
