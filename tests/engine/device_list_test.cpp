/*
 * Checks that DeviceList compares names without regard to case but keeps the first spelling, and
 * that replacing the list is atomic for a reader on another thread.
 */
#include "engine/device_list.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace kelvo {
namespace {

TEST(DeviceListTest, EntriesCompareByLowerCaseText) {
    DeviceList list;
    list.set({"zqk2ABCDE", "ZQK2abcde", "COM3", "zqk2FGHIJ"});
    EXPECT_EQ(list.devices(), (std::vector<std::string>{"zqk2ABCDE", "COM3", "zqk2FGHIJ"}))
        << "the first of entries that differ only in case is kept";
    EXPECT_TRUE(list.contains("ZQK2ABCDE"));
    EXPECT_TRUE(list.contains("com3"));
    EXPECT_FALSE(list.contains("COM4"));

    // Matches the COM3 already held, so the list does not grow.
    list.append("com3");
    list.append("COM4");
    EXPECT_EQ(list.devices(), (std::vector<std::string>{"zqk2ABCDE", "COM3", "zqk2FGHIJ", "COM4"}));

    list.set({});
    EXPECT_FALSE(list.contains("COM3"));
}

TEST(DeviceListTest, AReaderNeverSeesAHalfReplacedList) {
    DeviceList list;
    const std::vector<std::string> a{"A1", "A2", "A3"};
    const std::vector<std::string> b{"B1", "B2", "B3"};
    list.set(a);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            const auto seen = list.devices();
            // Must compare one copy with both lists; calling devices() twice could see a
            // replacement in between and count a false mismatch.
            if (seen != a && seen != b) ++torn;
        }
    });
    for (int i = 0; i < 20000; ++i) list.set(i % 2 ? a : b);
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace kelvo
