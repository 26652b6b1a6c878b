#pragma once
// The operating-system calls of the core beside the files of file_system.h: descriptors of
// the C runtime (standard streams, the log file), the user's folders and names, the running
// program. Each platform has one implementation (posix/, windows/), chosen by the build.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

namespace kelvo::sys {

// Standard output and standard error as descriptors.
inline constexpr int kStdout = 1;
inline constexpr int kStderr = 2;

// Writes all of text to the descriptor, resuming after interruptions; stops at the first
// error. The number of bytes written.
std::size_t write_descriptor(int fd, std::string_view text);
// Opens path for appending, made readable and writable by this user alone when new; -1 when
// it cannot be opened (errno says why). Started programs do not inherit it.
int open_append_private(const std::filesystem::path& path);
void close_descriptor(int fd);
// The size of the open file; 0 when it cannot be asked.
std::uintmax_t descriptor_size(int fd);

// The calendar fields of a moment in UTC.
std::tm utc_calendar(std::time_t seconds);

// The UI toolkit's platform id ("win", "macosx", "linux", "android", "ios") and the
// operating system's ("win32", "darwin", "linux").
std::string toolkit_platform();
std::string system_platform();

// The user's home folder; empty when unknown.
std::filesystem::path home_folder();
// The folder for this user's program state, such as logs: $XDG_STATE_HOME when it is an
// absolute path, else ~/.local/state (POSIX); %LOCALAPPDATA% when absolute, else
// %USERPROFILE%\AppData\Local (Windows). The system temporary folder stands in for a missing
// home folder.
std::filesystem::path state_folder();
// A text naming this user (the numeric user id, or the account name).
std::string user_id();
// A new folder, for this user alone, named prefix + six more characters in prefix's folder;
// empty when none could be made.
std::filesystem::path make_unique_folder(const std::filesystem::path& prefix);
// The running program's executable; empty when the system cannot say.
std::filesystem::path executable_path();
// Whether the process runs with administrator rights, where the system has such a query;
// false elsewhere and when the query fails.
bool is_admin();

}  // namespace kelvo::sys
