#pragma once
// FTDI chips on this machine through libftdi1 (libusb). While a chip is open the kernel's
// serial driver is detached from it; closing the chip gives the driver back.
#include "serial/ftd2xx.h"

namespace kelvo {

class Ftd2xxLibftdi : public Ftd2xxLibrary {
  public:
    std::vector<std::string> listDevices() override;
    std::unique_ptr<Ftd2xxDevice> openEx(const std::string& serial) override;
};

}  // namespace kelvo
