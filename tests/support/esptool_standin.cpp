// A stand-in for the esptool flasher program, for tests. It flashes nothing: it records how it
// was called and what image it got, and behaves as the test tells it.
//
// ESPTOOL_STANDIN_DIR names a folder. Each call n (from 1) writes call-n.json ({"args",
// "image_mode" (permission bits of the image file), "port_opened", "pid", "time" (Unix
// seconds), "kelvosync_environment" (the KELVOSYNC_ variables it got)}) and call-n.bin (the image).
// The file "modes" in the folder holds one word per call, the last one repeating: "ok", "fail",
// "hang" (sleeps until killed) or "flashsize" (fails as esptool does for a flash id it does not
// know). Without the file: "ok".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    const char* dirvar = std::getenv("ESPTOOL_STANDIN_DIR");
    if (!dirvar) {
        std::cerr << "A fatal error occurred: ESPTOOL_STANDIN_DIR is not set\n";
        return 2;
    }
    const fs::path dir = dirvar;
    std::vector<std::string> args(argv + 1, argv + argc);

    // This call's number: the first free record name.
    int call = 1;
    for (;; ++call) {
        const fs::path name = dir / ("call-" + std::to_string(call) + ".json");
        const int fd = ::open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
        if (fd >= 0) {
            ::close(fd);
            break;
        }
    }
    std::vector<std::string> modes;
    {
        std::ifstream in(dir / "modes");
        for (std::string word; in >> word;) modes.push_back(word);
    }
    const std::string mode = modes.empty() ? "ok"
                             : static_cast<std::size_t>(call) <= modes.size()
                                 ? modes[static_cast<std::size_t>(call) - 1]
                                 : modes.back();

    std::string port;
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--port") port = args[i + 1];
    const std::string imagefile = args.empty() ? std::string() : args.back();
    struct stat st {};
    const bool have_image = ::stat(imagefile.c_str(), &st) == 0;
    std::ifstream image(imagefile, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(image)), {});
    const int portfd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (portfd >= 0) ::close(portfd);

    nlohmann::json ours = nlohmann::json::array();
    for (char** variable = environ; *variable; ++variable)
        if (std::string(*variable).rfind("KELVOSYNC_", 0) == 0) ours.push_back(*variable);
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    nlohmann::json record = {{"args", args},
                             {"image_mode", have_image ? static_cast<int>(st.st_mode & 0777) : -1},
                             {"port_opened", portfd >= 0},
                             {"pid", static_cast<int>(::getpid())},
                             {"time", now},
                             {"mode", mode},
                             {"kelvosync_environment", ours}};
    std::ofstream(dir / ("call-" + std::to_string(call) + ".bin"), std::ios::binary) << bytes;
    std::ofstream(dir / ("call-" + std::to_string(call) + ".json")) << record.dump();

    std::cout << "esptool.py v4.5 (stand-in)\nSerial port " << port << "\nConnecting....\n"
              << std::flush;
    if (mode == "hang") {
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (mode == "fail") {
        std::cerr << "A fatal error occurred: Failed to connect to ESP8266: Timed out waiting "
                     "for packet header\n";
        return 2;
    }
    if (mode == "flashsize") {
        std::cout << "Detecting chip type... ESP8266\nUploading stub...\n";
        std::cerr << "A fatal error occurred: Could not auto-detect Flash size (FlashID=0xef4099, "
                     "SizeID=0x99)\n";
        return 2;
    }
    std::cout << "Wrote " << bytes.size() << " bytes at 0x00000000\nHash of data verified.\n"
              << "Leaving...\nStaying in bootloader.\n";
    return 0;
}
