#pragma once
// The two exchanges a page transfer needs from a link that is already in the sensor's
// bootloader, so that the transfer runs over the second-generation link, the first-generation
// link or a test's fake alike. Patterns are regular expressions searched case-insensitively
// anywhere in the reply; silence longer than the time-out fails the exchange.
#include <string>

#include "core/json.h"
#include "serial/serial_link.h"

namespace kelvo {

class BootloaderLink {
  public:
    virtual ~BootloaderLink() = default;
    // Text command (characters txdelay apart), text reply.
    virtual std::string pingpong(const std::string& txping, double txdelay,
                                 const OptionalPattern& echo, const OptionalPattern& end,
                                 double timeout) = 0;
    // Bytes in one write (a list of byte values), text reply.
    virtual std::string pingpongbytes_old_compat(const Json& txping, double txdelay,
                                                 const OptionalPattern& echo,
                                                 const OptionalPattern& end, double timeout) = 0;
};

// Adapts any link with these two member functions (SerialComm, the first-generation link).
template <typename Link>
class BootloaderLinkOf : public BootloaderLink {
  public:
    explicit BootloaderLinkOf(Link& link) : link_(link) {}
    std::string pingpong(const std::string& txping, double txdelay, const OptionalPattern& echo,
                         const OptionalPattern& end, double timeout) override {
        return link_.pingpong(txping, txdelay, echo, end, timeout);
    }
    std::string pingpongbytes_old_compat(const Json& txping, double txdelay,
                                         const OptionalPattern& echo, const OptionalPattern& end,
                                         double timeout) override {
        return link_.pingpongbytes_old_compat(txping, txdelay, echo, end, timeout);
    }

  private:
    Link& link_;
};

}  // namespace kelvo
