#pragma once
// A copy of the log in a file, for a program started from a launcher (no terminal) and for
// whoever helps its user: the same lines as the terminal, kept in a few files of a few MB
// ("kelvosync.log", then ".1" up to ".<keep-1>", oldest last).
//
// The file gets exactly the lines the terminal gets, so it holds no secret that the terminal
// would not show; components never log secrets.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

class LogFile {
  public:
    static constexpr std::uintmax_t kDefaultMaxBytes = 4u << 20;
    static constexpr int kDefaultKeep = 4;

    // Opens (creating the folder and appending to the file) path; std::runtime_error when it
    // cannot be opened.
    explicit LogFile(std::filesystem::path path, std::uintmax_t max_bytes = kDefaultMaxBytes,
                     int keep = kDefaultKeep);
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Appends text (whole lines). A file that would grow past max_bytes is first moved to
    // ".1" (".1" to ".2" and so on; the oldest is dropped). Failures to write are ignored:
    // the log never stops the program. Any thread.
    void write(std::string_view text);

    const std::filesystem::path& path() const { return path_; }

    // The files of a log at path, newest first, those that exist.
    static std::vector<std::filesystem::path> files(const std::filesystem::path& path,
                                                    int keep = kDefaultKeep);

  private:
    void rotate();

    std::filesystem::path path_;
    std::uintmax_t max_bytes_;
    int keep_;
    std::mutex mutex_;
    int fd_ = -1;
    std::uintmax_t size_ = 0;
};

// The folder of the log file: "kelvosync" in the user's state folder (sys::state_folder():
// $XDG_STATE_HOME or ~/.local/state; %LOCALAPPDATA% on Windows).
std::filesystem::path log_folder();
// "kelvosync.log" in log_folder().
std::filesystem::path log_file_path();

// The process-wide log file every Logger line is copied into; none until start-up sets one.
// Tests set and reset it.
void set_log_file(std::shared_ptr<LogFile> file);
// Writes text to the log file, if there is one, behind the UTC time ("2026-05-01T10:00:00.000Z ").
void copy_to_log_file(std::string_view text);
std::string log_stamp(std::chrono::system_clock::time_point when);

}  // namespace kelvo
