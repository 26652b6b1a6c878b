#pragma once
// The compressed forms the system sends: the zlib stream (RFC 1950) and the gzip file format
// (RFC 1952), both at zlib's default level, and their inverses.
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

struct CodecError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string zlib_compress(std::string_view data);
std::string gzip_compress(std::string_view data);

// A gzip file written piece by piece, for a text too large to exist whole beside its
// compressed form.
class GzipWriter {
  public:
    // expected_input: about how many bytes will be written (sizes the first output buffer).
    explicit GzipWriter(std::size_t expected_input = 0);
    ~GzipWriter();
    GzipWriter(const GzipWriter&) = delete;
    GzipWriter& operator=(const GzipWriter&) = delete;

    void write(std::string_view data);
    // Ends the stream and returns the file; the writer cannot be written afterwards.
    std::string finish();

    // Saves the stream as it stands (once, before finish), so that a file whose last part
    // must change is ended again from here without what was written before.
    void mark();
    bool marked() const;
    // Ends again, from the mark, a file this writer finished: what followed the mark is
    // replaced by tail, and the file is what writing tail at the mark would have made.
    void refinish(std::string& file, std::string_view tail) const;

  private:
    void run(std::string_view data, bool last);
    struct Stream;
    std::unique_ptr<Stream> stream_;
    std::vector<std::string> full_;
    std::string block_;
    std::size_t used_ = 0;
};

// The most a decompression gives unless its caller says otherwise: a small damaged or
// planted stream can claim gigabytes.
inline constexpr std::size_t kDefaultMaxInflated = 256 * 1024 * 1024;

// Raise CodecError on a damaged or truncated stream, and on one that gives more than
// max_output bytes (without holding more than that in memory).
std::string zlib_decompress(std::string_view data, std::size_t max_output = kDefaultMaxInflated);
std::string gzip_decompress(std::string_view data, std::size_t max_output = kDefaultMaxInflated);

}  // namespace kelvo
