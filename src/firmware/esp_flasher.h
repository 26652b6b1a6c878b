#pragma once
// The ESP8266 ROM-bootloader flasher: an outside esptool-compatible program, found by the
// setting KELVOSYNC_ESPTOOL (a path, or a name looked up on PATH; default "esptool").
//
// One run does, in this order: connect at the given rate without touching the control lines
// and check the chip is an ESP8266; load the flasher stub; detect the flash size; erase the
// whole chip; write the image at address 0 compressed, keeping flash mode and frequency of the
// image header (and the detected size in it); compare the stub's MD5 of the written range with
// the image's; leave the stub without rebooting the chip.
//
// The image is handed over in a private temporary file (mode 0600, removed afterwards), padded
// with 0xFF to a multiple of 4 bytes. Every line the program prints goes to our log. A run
// that takes longer than the time limit is killed: a module that stops answering must not hold
// the sensor's WiFi slot and its row for ever.
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvo {

inline constexpr const char* kEspFlasherSetting = "KELVOSYNC_ESPTOOL";
inline constexpr const char* kEspFlasherDefault = "esptool";
inline constexpr int kEspFlasherBaud = 230400;
// Erasing a 4 MB flash takes up to about 30 s and writing 1 MB at 230400 baud about 50 s;
// five minutes leaves room for slow modules without waiting for ever on a dead one.
inline constexpr double kEspFlasherTimeLimit = 300;

// The flasher program is not there: nothing was tried.
struct EspFlasherMissing : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A run failed; the text is the program's own error (its last words) and how it ended.
struct EspFlasherError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The image as it goes to the module: padded with 0xFF to a multiple of 4 bytes.
std::string esp_padded_image(const std::string& image);

// The program's arguments for one run (without the program name).
std::vector<std::string> esp_flasher_args(const std::string& port, int baud,
                                          const std::string& imagefile);

class EspFlasher {
  public:
    struct Settings {
        std::string program = kEspFlasherDefault;  // path or name on PATH
        double time_limit = kEspFlasherTimeLimit;  // real seconds
    };
    // The setting KELVOSYNC_ESPTOOL, else the default.
    static Settings from_environment();

    EspFlasher() : EspFlasher(from_environment()) {}
    explicit EspFlasher(Settings settings) : settings_(std::move(settings)) {}

    const Settings& settings() const { return settings_; }
    // The program file the setting leads to, or none.
    std::optional<std::filesystem::path> program() const;
    // "... not found: set KELVOSYNC_ESPTOOL ..." for the log and the row.
    std::string missing_text() const;

    // One run on `port`; `log` gets each line the program prints. Raises EspFlasherMissing
    // or EspFlasherError.
    void flash(const std::string& port, int baud, const std::string& image,
               const std::function<void(const std::string&)>& log) const;

  private:
    Settings settings_;
};

}  // namespace kelvo
