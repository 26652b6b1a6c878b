#pragma once
// The page transfer's two exchanges on the first-generation link: the page record goes out
// through this link's own pingpongbytes, which matches "-ok-" in the printable text of the
// reply as the second generation's raw exchange does.
#include "firmware/bootloader_link.h"
#include "serial/serial_ftd2xx_kelvo1.h"

namespace kelvo::kelvo1 {

class Kelvo1BootloaderLink : public BootloaderLink {
  public:
    explicit Kelvo1BootloaderLink(SerialFTD2xxKelvo1& link) : link_(link) {}
    std::string pingpong(const std::string& txping, double txdelay, const OptionalPattern& echo,
                         const OptionalPattern& end, double timeout) override {
        return link_.pingpong(txping, txdelay, echo, end, timeout);
    }
    std::string pingpongbytes_old_compat(const Json& txping, double txdelay,
                                         const OptionalPattern& echo, const OptionalPattern& end,
                                         double timeout) override {
        return link_.pingpongbytes(txping, txdelay, echo, end, timeout);
    }

  private:
    SerialFTD2xxKelvo1& link_;
};

}  // namespace kelvo::kelvo1
