#pragma once
// Writing a new firmware into a second-generation sensor's ESP-12 WiFi module. The sensor's
// microcontroller hands its serial line to the module ("wifibl"), the CBUS pins put the
// module into its ROM serial bootloader, our link lets go of the port and the flasher program
// (esp_flasher.h) writes the image over it:
//
//   MCU mode (0x30) -> "\n\nwifibl\n" -> 4 s -> WiFi boot mode (0x32) -> link closed -> 4 s
//   -> flasher on the system port at 230400 baud -> 2 s -> link opened -> 2 s -> MCU mode
//
// Up to 10 attempts, each from the hand-over. Pins go through the FTDI access semaphore.
#include <functional>
#include <stdexcept>
#include <string>

#include "firmware/esp_flasher.h"
#include "serial/serial_comm.h"

namespace kelvo {

inline constexpr int kEsp12FlashAttempts = 10;

// The sensor did not answer the hand-over command: the call ends at once.
struct Esp12HandOverError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The fixed pauses of an attempt, in seconds.
struct Esp12Waits {
    double reopen = 2;       // before opening a closed link
    double handover = 4;     // after the hand-over command
    double portrelease = 4;  // after closing the link, before the flasher opens the port
    double afterflash = 2;   // after a good run, before the link opens again, and after that
};

struct Esp12Env {
    EspFlasher flasher;
    Esp12Waits waits = {};
    // The system port the flasher is to open; unset: the link's `commport`.
    std::function<std::string()> portname = {};
    // Log lines: progress and the flasher's output; failed attempts.
    std::function<void(const std::string&)> info = {};
    std::function<void(const std::string&)> warn = {};
};

// Raises Esp12HandOverError (no answer to the hand-over), EspFlasherMissing (at once),
// EspFlasherError (the tenth failed attempt's error), or the link's own failures.
void Esp12FirmwareUpdate(SerialComm& serial, const std::string& binarystr,
                         const Esp12Env& env = {});

}  // namespace kelvo
