/*
 * Samples one process from its status, stat and fd entries under /proc. They are read one after
 * another, not at one instant, so the process may end in between.
 */
#include "process_sample.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kelvo::campaign {

std::optional<ProcessSample> sample_process(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    ProcessSample s;
    std::ifstream status(dir + "/status");
    if (!status) return std::nullopt;
    std::string line;
    bool seen = false;
    while (std::getline(status, line)) {
        // "VmRSS:  5120 kB" yields the key "VmRSS:" and 5120. A memory line that is absent leaves
        // its field at 0.
        std::istringstream in(line);
        std::string key;
        long value = 0;
        in >> key >> value;
        if (key == "Threads:") {
            s.threads = value;
            seen = true;
        } else if (key == "VmRSS:") {
            s.rss_kib = value;
        } else if (key == "VmHWM:") {
            s.peak_rss_kib = value;
        }
    }
    if (!seen) return std::nullopt;

    // utime and stime are fields 14 and 15; the command name (field 2) may hold blanks, so
    // count from its closing parenthesis.
    std::ifstream stat(dir + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The last parenthesis, since the name may itself contain one.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // Skipping ") " lands on field 3, where n starts.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int n = 3; fields >> field; ++n) {
        if (n == 14) utime = std::stoull(field);
        if (n == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    // Clock ticks to seconds: 250 + 50 ticks at 100 per second give 3.0.
    s.cpu_seconds =
        static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));

    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(dir + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++s.fds;
    // An error after some entries were counted keeps the partial count.
    if (error && s.fds == 0) return std::nullopt;
    return s;
}

}  // namespace kelvo::campaign
