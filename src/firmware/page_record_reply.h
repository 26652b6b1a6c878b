#pragma once
// The bootloader's report on one page record: "<length> <check>" in decimal.
#include <optional>
#include <string_view>

namespace kelvo {

struct PageRecordReport {
    long length = 0;
    long checksum = 0;
};

// The first two decimal numbers separated by one blank in the reply; none without them.
std::optional<PageRecordReport> read_page_report(std::string_view reply);

}  // namespace kelvo
