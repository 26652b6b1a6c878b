/*
 * Models the chip as an EEPROM array plus the state latched from it. Writes change only the array;
 * enumerate() checks the checksum and then takes identity and pin functions from the words, or
 * falls back to factory values. Bit-bang requests are filtered through the latched pin functions,
 * and the reset and boot signals are derived from the resulting outputs and levels. A new EEPROM
 * setting therefore needs its words, a matching checksum and an enumeration, in that order.
 */
#include "ftdi_chip.h"

#include <cctype>
#include <stdexcept>

namespace kelvo::sim {
namespace {

constexpr int kGpio = 8;

// The header's low byte is the descriptor's length in bytes, header included: "Kelvo" gives 12, so
// 0x030C, followed by one word per character.
void put_string(std::array<std::uint16_t, 128>& w, int header, const std::string& text) {
    w[static_cast<size_t>(header)] =
        static_cast<std::uint16_t>(0x0300 | ((text.size() * 2 + 2) & 0xff));
    for (size_t i = 0; i < text.size(); ++i)
        w[static_cast<size_t>(header) + 1 + i] =
            static_cast<std::uint16_t>(static_cast<unsigned char>(text[i]));
}

}  // namespace

std::array<std::uint16_t, 128> FtdiChip::default_image(const std::string& serial) {
    std::array<std::uint16_t, 128> w{};
    w[0] = 0x0080;
    w[1] = 0x0403;
    w[2] = 0x6001;
    w[3] = 0x1000;
    w[4] = 0x4B80;
    w[5] = 0x0008;
    // Words 7 to 9 must agree with the put_string calls below. Here 0xA0 is byte 160, so word 80,
    // and 0x16 is 22 bytes, a header and ten characters.
    w[7] = 0x16A0;
    w[8] = 0x0CB6;
    w[9] = 0x14C2;
    w[13] = 0x0808;
    w[14] = 0x0808;
    const std::uint16_t factory1[] = {0x3632, 0xC9CD, 0x0001, 0x38FD, 0x889B, 0x0040};
    for (size_t i = 0; i < 6; ++i) w[64 + i] = factory1[i];
    const std::uint16_t factory2[] = {0x4F44, 0x3430, 0x5339, 0x374F};
    for (size_t i = 0; i < 4; ++i) w[74 + i] = factory2[i];
    put_string(w, 80, "quorantide");
    put_string(w, 91, "Kelvo");
    // Cut or padded with zeros to nine characters, the length word 9 declares.
    std::string nine = serial.substr(0, 9);
    nine.resize(9, '0');
    put_string(w, 97, nine);
    // Has to come last, since it covers the words set above.
    w[127] = checksum(w);
    return w;
}

std::uint16_t FtdiChip::checksum(const std::array<std::uint16_t, 128>& words) {
    std::uint16_t sum = 0xAAAA;
    for (int i = 0; i < 127; ++i) {
        // Words 18 to 63 do not count, so writing them leaves the checksum valid.
        if (i >= 18 && i <= 63) continue;
        sum ^= words[static_cast<size_t>(i)];
        // Rotates left by one bit, so 0x8001 becomes 0x0003; this makes the order of the words
        // matter.
        sum = static_cast<std::uint16_t>((sum << 1) | (sum >> 15));
    }
    return sum;
}

FtdiChip::FtdiChip(const std::string& serial, const std::string& factory_serial)
    : eeprom_(default_image(serial)), factory_serial_(factory_serial) {
    if (factory_serial_.empty()) {
        // FTDI's own serials: two letters and six characters.
        std::string tail = serial.size() > 6 ? serial.substr(serial.size() - 6) : serial;
        for (char& c : tail) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        factory_serial_ = "FT" + tail;
    }
    enumerate();
}

std::string FtdiChip::eeprom_serial() const {
    return eeprom_string(9);
}

std::string FtdiChip::eeprom_string(int pointer) const {
    // Byte offset (low byte) and byte length (high byte) of the string descriptor.
    int offset = eeprom_[static_cast<size_t>(pointer)] & 0xff;
    int length = eeprom_[static_cast<size_t>(pointer)] >> 8;
    int header = offset / 2;
    int chars = length / 2 - 1;
    std::string out;
    // The bound keeps the text from reaching word 127, the checksum. An odd offset or a length
    // without characters gives an empty text.
    if (offset % 2 == 0 && header >= 0 && chars > 0 && header + chars < 127) {
        for (int i = 0; i < chars; ++i) {
            std::uint16_t c = eeprom_[static_cast<size_t>(header + 1 + i)];
            // The text ends at the first character outside 0x21 to 0x7e, and a space is outside
            // too.
            if (c < 0x21 || c > 0x7e) break;
            out += static_cast<char>(c);
        }
    }
    return out;
}

void FtdiChip::enumerate() {
    eeprom_valid_ = checksum(eeprom_) == eeprom_[127];
    if (eeprom_valid_) {
        serial_ = eeprom_serial();
        description_ = eeprom_string(8);
        vid_ = eeprom_[1];
        pid_ = eeprom_[2];
        functions_ = {eeprom_[13] & 0xff, eeprom_[13] >> 8, eeprom_[14] & 0xff, eeprom_[14] >> 8};
    } else {
        // A chip whose EEPROM fails its checksum ignores it: FTDI's ids, the serial it left
        // the factory with, and no pin configured for bit-bang.
        serial_ = factory_serial_;
        description_ = "FT230X Basic UART";
        vid_ = 0x0403;
        pid_ = 0x6015;
        functions_ = {0, 0, 0, 0};
    }
    // Enumeration also drops bit-bang and the set rate, so d2xx_baud() is 9600 again; d2xx_open is
    // left alone.
    outputs_ = 0;
    levels_ = 0;
    baud = 0;
}

std::uint16_t FtdiChip::read_ee(int address) const {
    if (address < 0 || address > 127) throw std::out_of_range("EEPROM address must be 0 to 127");
    return eeprom_[static_cast<size_t>(address)];
}

// Does not update word 127 or the current identity. After changing a covered word, store the new
// checksum as well, or the next enumerate() falls back to the factory identity.
void FtdiChip::write_ee(int address, std::uint16_t value) {
    if (address < 0 || address > 127) throw std::out_of_range("EEPROM address must be 0 to 127");
    eeprom_[static_cast<size_t>(address)] = value;
}

bool FtdiChip::pin_is_gpio(int pin) const {
    return functions_[static_cast<size_t>(pin)] == kGpio;
}

void FtdiChip::set_bitmode(int mask, int mode) {
    if (mask < 0 || mask > 255) throw std::invalid_argument("mask must be 0 to 255");
    if (mode == 0) {
        outputs_ = 0;
        levels_ = 0;
        return;
    }
    if (mode != 32) throw std::invalid_argument("mode must be 32 (CBUS bit-bang) or 0");
    // Cleared first, so a pin missing from the new mask becomes an input. With all four pins as
    // I/O, mask 0xA2 makes CBUS1 and CBUS3 outputs, high and low: reset is asserted, WiFi boot is
    // selected and pin_levels() gives 7.
    outputs_ = 0;
    levels_ = 0;
    for (int pin = 0; pin < 4; ++pin) {
        if (!pin_is_gpio(pin)) continue;  // only pins configured as I/O follow bit-bang
        if (mask & (16 << pin)) outputs_ |= 1 << pin;
        if (mask & (1 << pin)) levels_ |= 1 << pin;
    }
}

int FtdiChip::pin_levels() const {
    int levels = 0;
    for (int pin = 0; pin < 4; ++pin) {
        bool high = (outputs_ & (1 << pin)) ? (levels_ & (1 << pin)) != 0 : true;
        if (high) levels |= 1 << pin;
    }
    return levels;
}

// Needs the output bit as well as the low level, because a CBUS3 left as input is pulled high.
bool FtdiChip::reset_asserted() const {
    return (outputs_ & 8) && !(levels_ & 8);
}

bool FtdiChip::wifi_boot() const {
    return (outputs_ & 2) && (levels_ & 2);
}

// Mixes latched and current state: after a write, eeprom_serial and checksum_ok may already differ
// from serial and identity_from_eeprom, until the next enumeration.
Json FtdiChip::inspect() const {
    Json words = Json::array();
    for (auto w : eeprom_) words.push_back(w);
    return Json{{"serial", serial_},
                {"eeprom_serial", eeprom_serial()},
                {"identity_from_eeprom", eeprom_valid_},
                {"d2xx_open", d2xx_open},
                {"baud", baud},
                {"cbus_outputs", outputs_},
                {"cbus_levels", pin_levels()},
                {"reset_asserted", reset_asserted()},
                {"wifi_boot", wifi_boot()},
                {"checksum_ok", checksum(eeprom_) == eeprom_[127]},
                {"eeprom", words}};
}

}  // namespace kelvo::sim
