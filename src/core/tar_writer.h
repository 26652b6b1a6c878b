#pragma once
// A tar archive (POSIX ustar) of regular files, built in memory: enough for the support
// bundle, readable by every tar.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvo {

class TarWriter {
  public:
    // Adds a regular file. name: a relative path of at most 100 bytes without ".." parts
    // (std::invalid_argument otherwise). mtime: seconds since 1970.
    void add(const std::string& name, std::string_view content, std::int64_t mtime,
             unsigned mode = 0644);
    // The archive with its end-of-archive blocks; the writer is empty afterwards.
    std::string finish();

  private:
    std::string data_;
};

}  // namespace kelvo
