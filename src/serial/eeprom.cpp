/*
 * Builds the default EEPROM image and computes the checksum, CBUS masks and pin codes that go with
 * it. The image is put together once, its checksum last, and then shared read-only by all callers.
 * The other functions keep no state.
 */
#include "serial/eeprom.h"

#include <algorithm>
#include <cctype>

namespace kelvo {
namespace {

// Stores one character per word after the header word. The header's low byte is the descriptor
// length, 2 + 2 * characters: ten characters give 0x16. The caller keeps the two in step and
// leaves room, as nothing is checked here.
void put_string(EEPromImage& image, int header_word, std::uint16_t header,
                const std::string& text) {
    image[header_word] = header;
    for (std::size_t k = 0; k < text.size(); ++k) {
        image[header_word + 1 + k] = static_cast<std::uint8_t>(text[k]);
    }
}

EEPromImage build_default_image() {
    EEPromImage image{};
    image[0] = 0x0080;
    image[1] = 0x0403;
    image[2] = 0x6001;
    image[3] = 0x1000;
    image[4] = 0x4B80;
    image[5] = 0x0008;
    image[7] = 0x16A0;
    image[8] = 0x0CB6;
    image[9] = 0x14C2;
    image[13] = 0x0808;
    image[14] = 0x0808;
    const std::uint16_t factory_a[] = {0x3632, 0xC9CD, 0x0001, 0x38FD, 0x889B, 0x0040};
    std::copy(std::begin(factory_a), std::end(factory_a), image.begin() + 64);
    const std::uint16_t factory_b[] = {0x4F44, 0x3430, 0x5339, 0x374F};
    std::copy(std::begin(factory_b), std::end(factory_b), image.begin() + 74);
    put_string(image, 80, 0x0316, "quorantide");
    put_string(image, 91, 0x030C, "Kelvo");
    put_string(image, 97, 0x0314, "zqk2SQZTP");
    // Must stay the last step, because the sum covers the words set above.
    image[kEEPromChecksumWord] = eeprom_checksum(image);
    return image;
}

}  // namespace

std::uint8_t cbus_mask(const std::vector<int>& outputmode, const std::vector<int>& values) {
    std::uint8_t mask = 0;
    // Lists shorter than four leave the missing pins at 0. Modes {1,0,0,1} with values {1} give
    // 0x10 | 0x80 | 0x01 = 0x91.
    for (std::size_t pin = 0; pin < 4; ++pin) {
        if (pin < outputmode.size() && outputmode[pin] != 0)
            mask |= static_cast<std::uint8_t>(0x10 << pin);
        if (pin < values.size() && values[pin] != 0) mask |= static_cast<std::uint8_t>(0x01 << pin);
    }
    return mask;
}

std::uint8_t cbus_pin_function(const std::string& name) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "d1") return 7;
    if (lower == "d0") return 6;
    if (lower == "hiz") return 0;
    return 8;  // "gpio", and every name we do not know
}

std::uint16_t swizzle(std::uint16_t val) {
    return static_cast<std::uint16_t>(((val & 0xFF) << 8) | (val >> 8));
}

std::uint16_t eeprom_checksum(const EEPromImage& words) {
    std::uint16_t sum = 0xAAAA;
    for (int address = 0; address < kEEPromChecksumWord; ++address) {
        // Skipped words do not rotate the sum either, so changing them leaves the checksum valid.
        // One step: 0xAAAA ^ 0x0080 = 0xAA2A, rotated to 0x5455.
        if (address >= 18 && address < 64) continue;
        sum ^= words[address];
        sum = static_cast<std::uint16_t>((sum << 1) | (sum >> 15));
    }
    return sum;
}

const EEPromImage& default_eeprom_image() {
    static const EEPromImage image = build_default_image();
    return image;
}

}  // namespace kelvo
