/*
 * Sends a page image to the bootloader one record at a time and then asks for validation with
 * "val1". downloadFirmwareBinary checks and splits the image before anything is sent, then runs
 * _processpage for each record in order, which prompts, sends the bytes and compares the reported
 * length and check byte. Failed steps are repeated after a pause until the attempts run out, and
 * then end the transfer with FirmwareTransferError. The variant sets the page attempts, the prompt
 * pacing, the error wording and the log text limit.
 */
#include "firmware/page_transfer.h"

#include <regex>
#include <string>

#include "core/logger.h"
#include "core/thread.h"
#include "core/wait.h"
#include "firmware/page_image.h"

namespace kelvo {

namespace {

Logger& transfer_logger() {
    static Logger logger("downloadFirmwareBinary");
    return logger;
}

// A max of 0 means no limit, which is how variant 5 logs its texts in full.
std::string cut(const std::string& text, std::size_t max) {
    return max == 0 || text.size() <= max ? text : text.substr(0, max);
}

}  // namespace

// Searches anywhere in the reply, so text around the numbers does no harm: "1026 87-ok-" gives
// length 1026 and check 87.
std::optional<PageRecordReport> read_page_report(std::string_view reply) {
    static const std::regex pattern(R"((\d+) (\d+))");
    std::match_results<std::string_view::const_iterator> match;
    if (!std::regex_search(reply.begin(), reply.end(), match, pattern)) return std::nullopt;
    try {
        return PageRecordReport{std::stol(match.str(1)), std::stol(match.str(2))};
    } catch (const std::exception&) {
        return std::nullopt;  // numbers too long to be a report
    }
}

// One attempt at one page. It begins with the prompt, so a repeat goes through the whole exchange
// again. pagedata must not be empty, because its last byte is read as the expected check.
void PageProtocolTransfer::_processpage(int page, std::string_view pagedata,
                                        BootloaderLink& serial) {
    transfer_logger().debug(cut("Processing page: " + std::to_string(page), variant_.printmax));
    serial.pingpong("*\n", variant_.prompt_txdelay, "\\+", "\\+", 1.0);
    Json bytes = Json::array();
    for (const char c : pagedata) bytes.push_back(static_cast<unsigned char>(c));
    const std::string reply = serial.pingpongbytes_old_compat(bytes, 0.0, "-ok-", "-ok-", 1.5);
    const auto report = read_page_report(reply);
    const long check = static_cast<unsigned char>(pagedata.back());
    if (!report || report->length != static_cast<long>(kPageRecordSize) ||
        report->checksum != check)
        throw FirmwareTransferError("Error processing page " + std::to_string(page));
}

void PageProtocolTransfer::downloadFirmwareBinary(BootloaderLink& link, std::string_view binarystr,
                                                  const FwProgressCallback& progresscallback) {
    // The qualified name is needed: inside the class the plain name finds this member, which hides
    // the free function.
    kelvo::downloadFirmwareBinary(link, binarystr, progresscallback, variant_);
}

void downloadFirmwareBinary(BootloaderLink& serial, std::string_view binarystr,
                            const FwProgressCallback& progresscallback,
                            const PageTransferVariant& variant) {
    const auto records = page_records(binarystr);
    // An empty image or one whose size disagrees with its page numbers stops here, before the link
    // is used.
    if (!records || records->empty()) throw FirmwareTransferError("Firmware data size failed");
    Logger& logger = transfer_logger();
    logger.info("Firmware start page: " + std::to_string(records->front().page));
    logger.info("Firmware last page: " + std::to_string(records->back().page));
    PageProtocolTransfer pages(variant);
    const int count = static_cast<int>(records->size());
    for (int i = 0; i < count; ++i) {
        const PageRecord& record = (*records)[static_cast<std::size_t>(i)];
        // The stop check and the progress call stand outside the try block, so an exception from
        // either ends the transfer at once and is not retried.
        ThreadCheckStop();
        if (progresscallback) progresscallback(i, count);
        for (int attempt = 1;; ++attempt) {
            try {
                pages._processpage(record.page, record.bytes, serial);
                break;
            } catch (const std::exception& e) {
                // With three attempts, failures one and two are logged and followed by a 1.25
                // second wait, and the third throws. With one attempt the first failure throws. In
                // the long form page 7 reads "Processing page 7 failed:Error processing page 7".
                if (attempt >= variant.page_attempts) {
                    throw FirmwareTransferError(
                        variant.long_texts ? "Processing page " + std::to_string(record.page) +
                                                 " failed:" + e.what()
                                           : std::string(e.what()));
                }
                logger.warning(cut(e.what(), variant.printmax));
                sleep_seconds(0.25);
                sleep_seconds(1.0);
            }
        }
    }
    // Reached after every page has been accepted. The closing step gets three attempts in both
    // variants, whatever page_attempts says.
    for (int attempt = 1;; ++attempt) {
        try {
            serial.pingpong("val1\n", 0.0, "@val1", "-ok-", 1.0);
            break;
        } catch (const std::exception& e) {
            if (attempt >= 3) {
                throw FirmwareTransferError(variant.long_texts
                                                ? std::string("Setting val1 failed:") + e.what()
                                                : std::string(e.what()));
            }
            logger.warning(cut(e.what(), variant.printmax));
            sleep_seconds(0.25);
            sleep_seconds(1.0);
        }
    }
}

std::unique_ptr<PageTransfer> page_transfer_for(int bootloadver) {
    // Callers must test for the null result before using the transfer.
    if (bootloadver == 4) return nullptr;
    if (bootloadver == 5) return std::make_unique<PageProtocolTransfer>(kPageTransferVariant5);
    return std::make_unique<PageProtocolTransfer>(kPageTransferVariant6);
}

}  // namespace kelvo
