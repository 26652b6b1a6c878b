/*
 * Appends log text to a file and, once its size would pass a limit, shifts the older files up by
 * one number and starts an empty one. The process-wide LogFile is held by shared_ptr:
 * copy_to_log_file takes its own reference under g_mutex and writes after releasing it, and each
 * LogFile orders its writers with its own mutex.
 */
#include "core/log_file.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <utility>

#include "core/system_calls.h"

namespace kelvo {

namespace fs = std::filesystem;

namespace {

int open_append(const fs::path& path) {
    // The log names owners and sensors: for this user only.
    return sys::open_append_private(path);
}

fs::path numbered(const fs::path& path, int n) {
    return n == 0 ? path : fs::path(path.string() + "." + std::to_string(n));
}

std::mutex g_mutex;
std::shared_ptr<LogFile> g_file;

}  // namespace

LogFile::LogFile(fs::path path, std::uintmax_t max_bytes, int keep)
    : path_(std::move(path)), max_bytes_(max_bytes), keep_(keep < 1 ? 1 : keep) {
    std::error_code ignored;
    if (path_.has_parent_path()) fs::create_directories(path_.parent_path(), ignored);
    fd_ = open_append(path_);
    if (fd_ < 0)
        throw std::runtime_error("cannot open the log file " + path_.string() + ": " +
                                 std::strerror(errno));
    // Counts what earlier runs left in the file, so the limit applies to the whole file and not
    // just to this run's lines.
    size_ = sys::descriptor_size(fd_);
}

LogFile::~LogFile() {
    if (fd_ >= 0) sys::close_descriptor(fd_);
}

void LogFile::rotate() {
    sys::close_descriptor(fd_);
    fd_ = -1;
    std::error_code ignored;
    fs::remove(numbered(path_, keep_ - 1), ignored);
    // Goes from the oldest down so that no rename lands on a file still needed: with keep 4, ".3"
    // is removed, then ".2" becomes ".3", ".1" becomes ".2" and the current file ".1". With keep 1
    // the current file itself is removed and the loop does not run.
    for (int n = keep_ - 2; n >= 0; --n)
        fs::rename(numbered(path_, n), numbered(path_, n + 1), ignored);
    fd_ = open_append(path_);
    size_ = 0;
}

void LogFile::write(std::string_view text) {
    const std::lock_guard lock(mutex_);
    // An empty file is not rotated, so a text longer than the limit is still written, alone at the
    // start of a file.
    if (size_ > 0 && size_ + text.size() > max_bytes_) rotate();
    // A reopening that failed in rotate() is tried again at each write; until it succeeds the
    // texts are dropped.
    if (fd_ < 0) {
        fd_ = open_append(path_);
        if (fd_ < 0) return;
    }
    size_ += sys::write_descriptor(fd_, text);
}

std::vector<fs::path> LogFile::files(const fs::path& path, int keep) {
    std::vector<fs::path> out;
    for (int n = 0; n < keep; ++n) {
        std::error_code ec;
        if (fs::is_regular_file(numbered(path, n), ec)) out.push_back(numbered(path, n));
    }
    return out;
}

fs::path log_folder() {
    return sys::state_folder() / "kelvosync";
}

fs::path log_file_path() {
    return log_folder() / "kelvosync.log";
}

void set_log_file(std::shared_ptr<LogFile> file) {
    const std::lock_guard lock(g_mutex);
    g_file = std::move(file);
}

std::string log_stamp(std::chrono::system_clock::time_point when) {
    // 1500 ms after the epoch splits into second 1 and 500 ms, giving "1970-01-01T00:00:01.500Z ".
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch());
    const std::time_t seconds = static_cast<std::time_t>(ms.count() / 1000);
    const std::tm utc = sys::utc_calendar(seconds);
    char text[64];  // room for any year the compiler can imagine
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(ms.count() % 1000));
    return text;
}

void copy_to_log_file(std::string_view text) {
    std::shared_ptr<LogFile> file;
    {
        const std::lock_guard lock(g_mutex);
        // This reference keeps the LogFile open through the write even if set_log_file() replaces
        // it meanwhile.
        file = g_file;
    }
    if (file) file->write(log_stamp(std::chrono::system_clock::now()) + std::string(text));
}

}  // namespace kelvo
