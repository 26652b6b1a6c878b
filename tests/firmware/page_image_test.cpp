// Page images, the Intel HEX reader and the firmware store.
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../support/temp_folder.h"
#include "core/global_pickle.h"
#include "core/json.h"
#include "firmware/firmware_store.h"
#include "firmware/intel_hex.h"
#include "firmware/page_image.h"

namespace kelvo {
namespace {

// Throws where a test would use ASSERT, since that macro cannot be used in a function that returns
// a value. The caller removes the folder.
std::filesystem::path temp_dir() {
    auto dir = testing::make_temp_folder("kelvo-fw-");
    if (dir.empty()) throw std::runtime_error("cannot make a temporary folder");
    return dir;
}

TEST(PageImage, LengthFollowsFirstAndLastPage) {
    // The first byte of page 8 and the last byte of page 9, with pages of 1024 bytes: two single
    // bytes are enough to span two whole pages.
    std::map<std::uint32_t, std::uint8_t> flash{{8 * 1024, 1}, {9 * 1024 + 1023, 2}};
    const std::string image = make_page_image(flash);
    // Two header bytes hold the first and last page number. A record for each page follows, with 1
    // byte for its number, 1024 of data and 1 check byte, so the image has 2 + 2 * 1026 = 2054
    // bytes.
    ASSERT_EQ(image.size(), 2u + 2 * 1026);
    EXPECT_TRUE(page_records(image).has_value());
    EXPECT_TRUE(is_sound_page_image(image));
    // The header fixes the exact length, so a single missing byte is enough for a refusal.
    EXPECT_FALSE(page_records(image.substr(0, image.size() - 1)).has_value());
    EXPECT_FALSE(page_records("").has_value());
    EXPECT_FALSE(page_records(std::string("\x09\x08", 2)).has_value());  // last before first

    std::string bad = image;
    // The record of page 8 starts at index 2 and its check byte is its last byte, at index 1027.
    // The length stays right, so only the comparison of the check byte can notice the change.
    bad[2 + 1025] ^= 1;  // check byte of page 8
    EXPECT_FALSE(is_sound_page_image(bad));
}

TEST(IntelHex, DataInTheMiddleOfAPageStartsThatPageWithFill) {
    // 4 bytes at 0x2010 (page 8), extended linear address 0.
    const std::string hex =
        ":020000040000FA\n"
        ":04201000DEADBEEF94\n"
        ":00000001FF\n";
    // 0x2010 is 8208, that is 8 * 1024 + 16, so the data starts at offset 16 of page 8. The
    // record's bytes add up to 0x36C, and 0x94 brings the low byte to zero.
    const auto flash = read_intel_hex(hex);
    // The reader returns only the bytes the file names; the fill around them comes later, with the
    // page image.
    ASSERT_EQ(flash.size(), 4u);
    EXPECT_EQ(flash.at(0x2010), 0xDE);

    const auto dir = temp_dir();
    std::ofstream(dir / "dev.hex") << hex;
    IntelHex2Bin(dir / "dev.hex", dir / "dev.bin");
    std::ifstream in(dir / "dev.bin", std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(image.size(), 2u + 1026);
    EXPECT_EQ(image[0], 8);
    EXPECT_EQ(image[1], 8);
    // Index 3 is the first data byte, after two header bytes and the page number. The cast is
    // needed because a signed char would hold 0xFF as -1.
    EXPECT_EQ(static_cast<unsigned char>(image[3]), 0xFF);         // before the data
    EXPECT_EQ(static_cast<unsigned char>(image[3 + 0x10]), 0xDE);  // the data
    // The check byte covers the page number as well as the data, so a record moved to another page
    // does not pass.
    EXPECT_EQ(static_cast<unsigned char>(image[1027]),
              page_checkbyte(8, std::string_view(image).substr(3, 1024)));
    std::filesystem::remove_all(dir);
}

TEST(IntelHex, BadInputIsRefusedWithItsReason) {
    EXPECT_THROW(read_intel_hex(":04201000DEADBEEF95\n:00000001FF\n"), IntelHexError);  // checksum
    // The record itself is correct, but without the end record a file that was cut off could not
    // be told from a whole one.
    EXPECT_THROW(read_intel_hex(":04201000DEADBEEF94\n"), IntelHexError);  // no end record
    EXPECT_THROW(read_intel_hex("hello\n"), IntelHexError);
    try {
        IntelHex2Bin("/nonexistent/dev.hex", "/nonexistent/dev.bin");
        FAIL();
    } catch (const IntelHexError& e) {
        EXPECT_EQ(std::string(e.what()), "Could not find file: /nonexistent/dev.hex");
    }
}

TEST(FirmwareStore, KeepsPlausibleImagesOnlyAndAcrossStores) {
    const auto dir = temp_dir();
    reset_GlobalPickle(dir);
    FirmwareStore store;
    const std::string image = make_page_image({{8 * 1024, 7}});
    // The cut MCU image has 100 bytes where its header calls for 1028. The WiFi and partition
    // images are each one byte over their limits of 4 MiB and 16 MiB.
    const struct Refused {
        FirmwareKind kind;
        std::string bytes;
        const char* why;
    } refused[] = {
        {FirmwareKind::mcu, "<html>Not Found</html>", "not a page image"},
        {FirmwareKind::mcu, image.substr(0, 100), "not a page image"},
        {FirmwareKind::mcu, "", "empty image"},
        {FirmwareKind::wifi, "", "empty image"},
        {FirmwareKind::wifi, std::string((4u << 20) + 1, 'w'), "image too large"},
        {FirmwareKind::partition, "", "empty image"},
        {FirmwareKind::partition, std::string((16u << 20) + 1, 'p'), "image too large"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.why);
        EXPECT_EQ(implausible_firmware(r.kind, r.bytes), r.why);
        // A refusal is reported by the return value, and nothing is kept under the id.
        EXPECT_FALSE(store.store("78", r.kind, r.bytes));
        EXPECT_FALSE(store.image("78", r.kind).has_value());
    }
    // Exactly 16 MiB is still accepted; no value means there is no objection.
    EXPECT_FALSE(implausible_firmware(FirmwareKind::partition, std::string(16u << 20, 'p')));
    EXPECT_TRUE(store.store("78", FirmwareKind::mcu, image));
    EXPECT_TRUE(store.store("13", FirmwareKind::wifi, "\xe9WIFI"));
    reset_GlobalPickle(dir);  // as after a restart of the program
    EXPECT_EQ(FirmwareStore().image("78", FirmwareKind::mcu), image);
    EXPECT_EQ(FirmwareStore().image("13", FirmwareKind::wifi), "\xe9WIFI");
    EXPECT_FALSE(FirmwareStore().image("78", FirmwareKind::wifi).has_value()) << "another kind";
    EXPECT_THAT(FirmwareStore().ids(), ::testing::UnorderedElementsAre("13", "78"));
    // Lets go of the folder before it is deleted, so that later tests do not work on a store that
    // is gone.
    reset_GlobalPickle();
    std::filesystem::remove_all(dir);
}

// An entry whose bytes, id or form do not hold counts as missing: the image is fetched again
// rather than written into a sensor.
TEST(FirmwareStore, AnEntryThatDoesNotHoldIsNotUsed) {
    const auto dir = temp_dir();
    const std::string image = make_page_image({{8 * 1024, 7}});
    // Each change breaks one thing the store checks on reading: the digest over the bytes, the id
    // kept inside the entry, the presence of the digest, or the entry's form as an object.
    const struct Case {
        const char* name;
        std::function<void(Json& entry)> damage;
    } cases[] = {
        {"a byte of the image changed", [](Json& entry) { entry["image"].get_binary()[40] ^= 1; }},
        {"the image of another id", [](Json& entry) { entry["id"] = "79"; }},
        {"the digest missing", [](Json& entry) { entry.erase("sha256"); }},
        {"an older program's bare bytes", [](Json& entry) { entry = entry["image"]; }},
    };
    // Each round first stores an intact image under the same id, so just one kind of damage is
    // present at a time.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_GlobalPickle(dir);
        ASSERT_TRUE(FirmwareStore().store("78", FirmwareKind::mcu, image));
        Json entry = GlobalPickle().getkey(kFirmwareStoreName, "78");
        c.damage(entry);
        // Written back past FirmwareStore, which would otherwise add a fitting digest again.
        GlobalPickle().setkey(kFirmwareStoreName, "78", entry);
        EXPECT_FALSE(FirmwareStore().image("78", FirmwareKind::mcu).has_value());
    }
    reset_GlobalPickle();
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelvo
