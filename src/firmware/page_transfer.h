#pragma once
// Writing a page image into a sensor's microcontroller through its bootloader, page by page:
//
//   "*\n"            -> "+"                     the bootloader is ready for a page
//   1026 bytes       -> "<length> <check>" "-ok-"  written when length is 1026 and check is
//                                                  the record's check byte
//   ... every page ...
//   "val1\n"         -> "@val1" "-ok-"          the bootloader validates the pages written
//
// Variant 5 and variant 6 differ in pacing, attempts and error texts (see PageTransferVariant).
// Bootloader version 4 speaks a protocol we have no description of: there is no transfer for
// it (page_transfer_for returns none) and the caller skips the update.
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "firmware/bootloader_link.h"
#include "firmware/page_record_reply.h"

namespace kelvo {

// (pages done so far, page count), before each page.
using FwProgressCallback = std::function<void(int done, int count)>;

struct FirmwareTransferError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct PageTransferVariant {
    int version = 6;
    double prompt_txdelay = 0.01;  // between the characters of "*\n"
    int page_attempts = 1;
    bool long_texts = false;  // variant 5 wraps page and closing errors in its own words
    std::size_t printmax = 100;
};

inline constexpr PageTransferVariant kPageTransferVariant5{
    .version = 5, .prompt_txdelay = 0.0, .page_attempts = 3, .long_texts = true, .printmax = 0};
inline constexpr PageTransferVariant kPageTransferVariant6{};

// What the firmware state calls; one implementation per bootloader protocol.
class PageTransfer {
  public:
    virtual ~PageTransfer() = default;
    virtual int version() const = 0;
    // Writes the whole image; fails with FirmwareTransferError (its text says why).
    virtual void downloadFirmwareBinary(BootloaderLink& link, std::string_view binarystr,
                                        const FwProgressCallback& progresscallback) = 0;
};

// The page protocol above in one of its variants.
class PageProtocolTransfer : public PageTransfer {
  public:
    explicit PageProtocolTransfer(PageTransferVariant variant) : variant_(variant) {}
    int version() const override { return variant_.version; }
    void downloadFirmwareBinary(BootloaderLink& link, std::string_view binarystr,
                                const FwProgressCallback& progresscallback) override;
    // One page record (1026 bytes); fails with "Error processing page " + page.
    void _processpage(int page, std::string_view pagedata, BootloaderLink& serial);

  private:
    PageTransferVariant variant_;
};

// The transfer of a bootloader version: 5 -> variant 5, 4 -> none (not supported), anything
// else -> variant 6 (unknown versions try to recover with it).
std::unique_ptr<PageTransfer> page_transfer_for(int bootloadver);

// The transfer free function of the variant (the image must be given: an empty one fails with
// "Firmware data size failed" and never reads files from the working directory).
void downloadFirmwareBinary(BootloaderLink& serial, std::string_view binarystr,
                            const FwProgressCallback& progresscallback = {},
                            const PageTransferVariant& variant = kPageTransferVariant6);

}  // namespace kelvo
