#include "serial/ftd2xx.h"

#include <mutex>

#include "serial/ftd2xx_libftdi.h"

namespace kelvo {

std::shared_ptr<Ftd2xxLibrary> default_ftd2xx_library() {
    static const std::shared_ptr<Ftd2xxLibrary> library = std::make_shared<Ftd2xxLibftdi>();
    return library;
}

}  // namespace kelvo
