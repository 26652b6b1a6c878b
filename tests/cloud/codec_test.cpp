#include "cloud/codec.h"

#include <gtest/gtest.h>

#include "cloud/text_codec.h"
#include "core/base64.h"
#include "s3_peers.h"

namespace kelvo {
namespace {

TEST(Codec, RoundTripsAndFormats) {
    for (const std::string& data : {std::string(), std::string("{}"),
                                    testing::random_bytes(300000, 5), std::string(1 << 20, 'a')}) {
        const std::string z = zlib_compress(data);
        const std::string g = gzip_compress(data);
        EXPECT_EQ(static_cast<unsigned char>(z[0]), 0x78);
        EXPECT_EQ(g.substr(0, 3), "\x1f\x8b\x08");
        EXPECT_EQ(zlib_decompress(z), data);
        EXPECT_EQ(gzip_decompress(g), data);
    }
}

TEST(Codec, GzipWrittenPieceByPieceReadsBackWhole) {
    const std::string data = testing::random_bytes(200000, 3) + std::string(1 << 20, 'a');
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7000}, data.size()}) {
        GzipWriter writer(piece == 1 ? 0 : data.size());
        // One byte at a time only for the first few thousand.
        const std::size_t length = piece == 1 ? 5000 : data.size();
        for (std::size_t at = 0; at < length; at += piece)
            writer.write(std::string_view(data).substr(at, std::min(piece, length - at)));
        const std::string g = writer.finish();
        EXPECT_EQ(g.substr(0, 3), "\x1f\x8b\x08");
        EXPECT_EQ(gzip_decompress(g), data.substr(0, length)) << piece;
    }
    GzipWriter empty;
    EXPECT_EQ(gzip_decompress(empty.finish()), "");
}

TEST(Codec, DamagedOrTruncatedInputRaises) {
    const std::string g = gzip_compress(std::string(5000, 'q') + testing::random_bytes(5000, 6));
    EXPECT_THROW(gzip_decompress(g.substr(0, g.size() / 2)), CodecError);
    std::string flipped = zlib_compress("some text to damage");
    flipped[flipped.size() / 2] ^= 0x55;
    EXPECT_THROW(zlib_decompress(flipped), CodecError);
    EXPECT_THROW(zlib_decompress(gzip_compress("x")), CodecError);  // wrong wrapper
}

// Basic credentials and the record texts share one Base64: a program that uses both the
// address encoding and the record decoding links.
TEST(TextCodec, Base64AndPercentEncoding) {
    const std::vector<std::pair<std::string, std::string>> base64 = {
        {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"user:p\xc3\xa4ss", "dXNlcjpww6Rzcw=="}};
    for (const auto& [plain, encoded] : base64) {
        EXPECT_EQ(base64_encode(plain), encoded) << plain;
        EXPECT_EQ(base64_decode(encoded), plain) << encoded;
    }
    EXPECT_EQ(url_encode("a b&c=d/e~f_g.h-i%"), "a%20b%26c%3Dd%2Fe~f_g.h-i%25");
    EXPECT_EQ(url_encode("dir/n\xc3\xa4me", true), "dir/n%C3%A4me");
}

}  // namespace
}  // namespace kelvo
