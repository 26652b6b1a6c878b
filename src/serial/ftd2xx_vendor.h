#pragma once
// FTDI chips through the vendor's D2XX library, loaded at run time where it is installed
// (Windows, macOS). The functions are declared here from the vendor's programmer's guide.
#include <memory>
#include <string>

#include "serial/ftd2xx.h"

namespace kelvo {

class Ftd2xxVendor : public Ftd2xxLibrary {
  public:
    // The library's usual file name on this platform.
    static std::string default_path();
    // Loads the library; fails (Ftd2xxError) when it or one of its functions is missing.
    static std::shared_ptr<Ftd2xxVendor> load(const std::string& path = default_path());

    std::vector<std::string> listDevices() override;
    std::unique_ptr<Ftd2xxDevice> openEx(const std::string& serial) override;

    struct Api;

  private:
    explicit Ftd2xxVendor(std::shared_ptr<const Api> api) : api_(std::move(api)) {}
    std::shared_ptr<const Api> api_;
};

// The text of a D2XX status code ("FT_DEVICE_NOT_FOUND", ...).
std::string ftd2xx_status_text(unsigned status);

}  // namespace kelvo
