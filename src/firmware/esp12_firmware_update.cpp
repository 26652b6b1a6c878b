/*
 * Prepares the pins and the serial link for the outside flasher, runs it and repeats the sequence
 * when a run fails. A failed run leaves the link closed, and the next pass reopens it before it
 * starts again from MCU mode. Only EspFlasherError leads to a retry; other exceptions end the call
 * where they arise.
 */
#include "firmware/esp12_firmware_update.h"

#include "core/wait.h"
#include "serial/serial_errors.h"

namespace kelvo {
namespace {

void mcu_mode(SerialComm& serial) {
    // Held until the function returns, so the pin change happens while the context exists.
    auto context = serial.ftd2xxcontext();
    serial.setBitMode({1, 1, 0, 0}, {0, 0, 0, 0});
}

void wifi_boot_mode(SerialComm& serial) {
    auto context = serial.ftd2xxcontext();
    serial.setBitMode({1, 1, 0, 0}, {0, 1, 0, 0});
}

void hand_over(SerialComm& serial) {
    try {
        // Any text at all ends the exchange: the sensor may or may not say "-ok-".
        serial.pingpong("\n\nwifibl\n", 0.01, std::nullopt, std::string("(-ok-)?"), 4.0);
    } catch (const SerialCommDisconnected&) {
        // Link failures keep their own type; the general handler below would otherwise turn them
        // into a hand-over error.
        throw;
    } catch (const SerialPortError&) {
        throw;
    } catch (const std::exception& e) {
        throw Esp12HandOverError(std::string("no answer to wifibl: ") + e.what());
    }
}

}  // namespace

void Esp12FirmwareUpdate(SerialComm& serial, const std::string& binarystr, const Esp12Env& env) {
    auto info = [&](const std::string& text) {
        if (env.info) env.info(text);
    };
    for (int attempt = 1;; ++attempt) {
        // True on a retry, since the link was closed for the flasher, and also when the caller
        // passes in a closed link.
        if (!serial.isOpen()) {
            sleep_seconds(env.waits.reopen);
            serial.switchtoComm();
        }
        mcu_mode(serial);
        hand_over(serial);
        sleep_seconds(env.waits.handover);
        wifi_boot_mode(serial);
        serial.close();  // the flasher needs the port to itself
        sleep_seconds(env.waits.portrelease);
        const std::string port = env.portname ? env.portname() : serial.commport.value_or("");
        try {
            info("WiFi flasher on " + port + ", attempt " + std::to_string(attempt));
            env.flasher.flash(port, kEspFlasherBaud, binarystr,
                              [&](const std::string& line) { info("esptool: " + line); });
        } catch (const EspFlasherError& e) {
            if (env.warn)
                env.warn("WiFi flashing attempt " + std::to_string(attempt) +
                         " failed: " + e.what());
            // Counting starts at 1, so failures 1 to 9 go round again and the tenth rethrows the
            // flasher's own error.
            if (attempt >= kEsp12FlashAttempts) throw;
            continue;
        }
        sleep_seconds(env.waits.afterflash);
        serial.switchtoComm();
        sleep_seconds(env.waits.afterflash);
        mcu_mode(serial);
        return;
    }
}

}  // namespace kelvo
