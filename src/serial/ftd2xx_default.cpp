#include "serial/ftd2xx.h"

#include <exception>

#include "core/system_calls.h"
#include "serial/ftd2xx_libftdi.h"
#include "serial/ftd2xx_simulated.h"
#include "serial/ftd2xx_vendor.h"

namespace kelvo {
namespace {

// The vendor's library where it is installed (Windows, macOS), libftdi1 elsewhere.
std::shared_ptr<Ftd2xxLibrary> platform_library() {
    if (sys::system_platform() != "linux") {
        try {
            return Ftd2xxVendor::load();
        } catch (const Ftd2xxError&) {
            // not installed: libftdi1 reaches the chips through libusb
        }
    }
    return std::make_shared<Ftd2xxLibftdi>();
}

// The simulator's chips first, then the chips on the machine's USB bus.
class Ftd2xxRouter : public Ftd2xxLibrary {
  public:
    // One source failing (no USB access, a simulator that has gone) leaves the other's chips.
    std::vector<std::string> listDevices() override {
        std::vector<std::string> serials;
        std::exception_ptr failure;
        for (Ftd2xxLibrary* source : {static_cast<Ftd2xxLibrary*>(&simulated_), platform_.get()}) {
            try {
                for (std::string& serial : source->listDevices())
                    serials.push_back(std::move(serial));
            } catch (const std::exception&) {
                failure = std::current_exception();
            }
        }
        if (serials.empty() && failure) std::rethrow_exception(failure);
        return serials;
    }
    std::unique_ptr<Ftd2xxDevice> openEx(const std::string& serial) override {
        bool simulated = false;
        try {
            simulated = simulated_.attached(serial).has_value();
        } catch (const std::exception&) {
            // no simulator answering: the chip can only be a real one
        }
        if (simulated) return simulated_.openEx(serial);
        return platform_->openEx(serial);
    }

  private:
    Ftd2xxSimulated simulated_;
    std::shared_ptr<Ftd2xxLibrary> platform_ = platform_library();
};

}  // namespace

std::shared_ptr<Ftd2xxLibrary> default_ftd2xx_library() {
    static const std::shared_ptr<Ftd2xxLibrary> library = std::make_shared<Ftd2xxRouter>();
    return library;
}

}  // namespace kelvo
