#include "cloud/codec.h"

#include <algorithm>
#include <limits>

#include <zlib.h>

namespace kelvo {
namespace {

constexpr int kZlibWindow = 15;
constexpr int kGzipWindow = 15 + 16;

// The output blocks of GzipWriter: small at first, doubling up to the largest, so that the
// room written to last is never much larger than what was written. The largest is small
// beside a sensor memory: the blocks and the file they are joined into exist at once, and
// the last block's unused room counts there too.
constexpr std::size_t kFirstBlock = 256 * 1024;
constexpr std::size_t kLargestBlock = 256 * 1024;

// zlib counts in uInt; feed larger buffers in slices.
constexpr std::size_t kSlice = std::numeric_limits<uInt>::max() / 2;

// Compresses data through a small scratch buffer, handing each filled part to sink.
template <typename Sink>
void deflate_through(std::string_view data, int window, Sink sink) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK)
        throw CodecError("compressor could not be set up");
    std::string scratch(64 * 1024, '\0');
    std::size_t fed = 0;
    for (;;) {
        if (stream.avail_in == 0 && fed < data.size()) {
            const std::size_t take = std::min(data.size() - fed, kSlice);
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + fed));
            stream.avail_in = static_cast<uInt>(take);
            fed += take;
        }
        stream.next_out = reinterpret_cast<Bytef*>(scratch.data());
        stream.avail_out = static_cast<uInt>(scratch.size());
        const int status = deflate(&stream, fed == data.size() ? Z_FINISH : Z_NO_FLUSH);
        if (status != Z_OK && status != Z_BUF_ERROR && status != Z_STREAM_END) {
            deflateEnd(&stream);
            throw CodecError("compression failed");
        }
        sink(std::string_view(scratch.data(), scratch.size() - stream.avail_out));
        if (status == Z_STREAM_END) break;
    }
    deflateEnd(&stream);
}

std::string deflate_with(std::string_view data, int window) {
    // Two passes, the first keeping nothing but the length: the result is then made in room
    // of exactly its size, never grown (a growing buffer holds its old and new room at once)
    // and never larger than it needs, beside the input it is made from.
    std::size_t size = 0;
    deflate_through(data, window, [&](std::string_view part) { size += part.size(); });
    std::string out;
    out.reserve(size);
    deflate_through(data, window, [&](std::string_view part) { out += part; });
    return out;
}

std::string inflate_with(std::string_view data, int window, std::size_t max_output) {
    z_stream stream{};
    if (inflateInit2(&stream, window) != Z_OK) throw CodecError("decompressor could not be set up");
    // One byte beyond the limit shows a stream that would give more.
    const std::size_t room =
        max_output == std::numeric_limits<std::size_t>::max() ? max_output : max_output + 1;
    std::string out;
    out.resize(std::min(std::max<std::size_t>(data.size() * 3, 64), room));
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(std::min(data.size(), kSlice));
    std::size_t fed = stream.avail_in;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        if (stream.total_out > max_output) {
            inflateEnd(&stream);
            throw CodecError("decompressed data larger than " + std::to_string(max_output) +
                             " bytes");
        }
        if (stream.total_out == out.size()) out.resize(std::min(out.size() * 2, room));
        stream.next_out = reinterpret_cast<Bytef*>(out.data() + stream.total_out);
        stream.avail_out = static_cast<uInt>(std::min(out.size() - stream.total_out, kSlice));
        if (stream.avail_in == 0 && fed < data.size()) {
            const std::size_t take = std::min(data.size() - fed, kSlice);
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + fed));
            stream.avail_in = static_cast<uInt>(take);
            fed += take;
        }
        status = inflate(&stream, Z_NO_FLUSH);
        if (status == Z_BUF_ERROR && stream.avail_in == 0 && fed == data.size())
            status = Z_DATA_ERROR;
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
            inflateEnd(&stream);
            throw CodecError(status == Z_DATA_ERROR ? "damaged or truncated compressed data"
                                                    : "decompression failed");
        }
    }
    inflateEnd(&stream);
    if (stream.total_out > max_output)
        throw CodecError("decompressed data larger than " + std::to_string(max_output) + " bytes");
    out.resize(stream.total_out);
    return out;
}

}  // namespace

std::string zlib_compress(std::string_view data) {
    return deflate_with(data, kZlibWindow);
}
std::string gzip_compress(std::string_view data) {
    return deflate_with(data, kGzipWindow);
}
std::string zlib_decompress(std::string_view data, std::size_t max_output) {
    return inflate_with(data, kZlibWindow, max_output);
}
std::string gzip_decompress(std::string_view data, std::size_t max_output) {
    return inflate_with(data, kGzipWindow, max_output);
}

struct GzipWriter::Stream {
    z_stream z{};
    bool open = false;
    // The stream saved by mark(), and how much of the file was written then.
    z_stream mark{};
    bool marked = false;
    std::size_t mark_out = 0;
};

GzipWriter::GzipWriter(std::size_t expected_input) : stream_(std::make_unique<Stream>()) {
    if (deflateInit2(&stream_->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK)
        throw CodecError("compressor could not be set up");
    stream_->open = true;
    // Records in Base64 compress to well under half; the first block is no larger than that,
    // and no larger than kFirstBlock, so that a large payload costs no room it does not use.
    block_.resize(std::clamp<std::size_t>(expected_input * 3 / 8, 4096, kFirstBlock));
}

GzipWriter::~GzipWriter() {
    if (stream_->open) deflateEnd(&stream_->z);
    if (stream_->marked) deflateEnd(&stream_->mark);
}

void GzipWriter::run(std::string_view data, bool last) {
    if (!stream_->open) throw CodecError("compressed stream already finished");
    z_stream& z = stream_->z;
    std::size_t fed = 0;
    for (;;) {
        if (z.avail_in == 0 && fed < data.size()) {
            const std::size_t take = std::min(data.size() - fed, kSlice);
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + fed));
            z.avail_in = static_cast<uInt>(take);
            fed += take;
        }
        // A full block is kept as it is and a new one started: growing one buffer would copy
        // everything written so far.
        if (used_ == block_.size()) {
            const std::size_t next = std::min<std::size_t>(block_.size() * 2, kLargestBlock);
            full_.push_back(std::move(block_));
            block_ = std::string(next, '\0');
            used_ = 0;
        }
        z.next_out = reinterpret_cast<Bytef*>(block_.data() + used_);
        z.avail_out = static_cast<uInt>(std::min(block_.size() - used_, kSlice));
        const uInt room = z.avail_out;
        const int status = deflate(&z, last && fed == data.size() ? Z_FINISH : Z_NO_FLUSH);
        used_ += room - z.avail_out;
        if (status == Z_STREAM_END) break;
        if (status != Z_OK && status != Z_BUF_ERROR) throw CodecError("compression failed");
        if (!last && fed == data.size() && z.avail_in == 0 && z.avail_out > 0) break;
    }
}

void GzipWriter::write(std::string_view data) {
    if (!data.empty()) run(data, false);
}

std::string GzipWriter::finish() {
    run({}, true);
    deflateEnd(&stream_->z);
    stream_->open = false;
    block_.resize(used_);
    if (full_.empty()) return std::move(block_);
    std::string out;
    out.reserve(stream_->z.total_out);
    for (std::string& block : full_) {
        out += block;
        std::string().swap(block);
    }
    out += block_;
    return out;
}

void GzipWriter::mark() {
    if (!stream_->open) throw CodecError("compressed stream already finished");
    if (stream_->marked) throw CodecError("compressed stream already marked");
    if (deflateCopy(&stream_->mark, &stream_->z) != Z_OK)
        throw CodecError("compressed stream could not be saved");
    stream_->marked = true;
    stream_->mark_out = stream_->z.total_out;
}

bool GzipWriter::marked() const {
    return stream_->marked;
}

void GzipWriter::refinish(std::string& file, std::string_view tail) const {
    if (!stream_->marked) throw CodecError("compressed stream has no mark");
    if (file.size() < stream_->mark_out) throw CodecError("not a file of this stream");
    if (tail.size() > kSlice) throw CodecError("tail too large");
    // A copy of the mark: it stays for the next time.
    z_stream z{};
    if (deflateCopy(&z, &stream_->mark) != Z_OK)
        throw CodecError("compressed stream could not be restored");
    struct End {
        z_stream& z;
        ~End() { deflateEnd(&z); }
    } end{z};
    // The new end is made apart and the file cut and extended once: room of exactly its size.
    std::string ending;
    std::string scratch(16 * 1024, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(tail.data()));
    z.avail_in = static_cast<uInt>(tail.size());
    for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(scratch.data());
        z.avail_out = static_cast<uInt>(scratch.size());
        const int status = deflate(&z, Z_FINISH);
        if (status != Z_OK && status != Z_BUF_ERROR && status != Z_STREAM_END)
            throw CodecError("compression failed");
        ending.append(scratch.data(), scratch.size() - z.avail_out);
        if (status == Z_STREAM_END) break;
    }
    file.resize(stream_->mark_out);
    file.reserve(stream_->mark_out + ending.size());
    file += ending;
}

}  // namespace kelvo
