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

// However the text is cut into pieces, the file is the one made of the whole text at once:
// an upload compressed as its data arrives sends the very bytes of one compressed at the end.
TEST(Codec, GzipWrittenPieceByPieceReadsBackWhole) {
    const std::string data = testing::random_bytes(200000, 3) + std::string(1 << 20, 'a');
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{4096}, std::size_t{7000}, data.size()}) {
        GzipWriter writer(piece == 1 ? 0 : data.size());
        // One byte at a time only for the first few thousand.
        const std::size_t length = piece == 1 ? 5000 : data.size();
        for (std::size_t at = 0; at < length; at += piece)
            writer.write(std::string_view(data).substr(at, std::min(piece, length - at)));
        const std::string g = writer.finish();
        EXPECT_EQ(g.substr(0, 3), "\x1f\x8b\x08");
        EXPECT_EQ(gzip_decompress(g), data.substr(0, length)) << piece;
        EXPECT_EQ(g, gzip_compress(data.substr(0, length))) << piece;
    }
    GzipWriter empty;
    EXPECT_EQ(gzip_decompress(empty.finish()), "");
}

// A file ended again from its mark is byte for byte the file of the whole text made at once,
// whatever the new end (longer, empty, the first again), however often.
TEST(Codec, GzipEndedAgainFromItsMarkIsTheFileOfTheWholeText) {
    const std::string head = testing::random_bytes(700000, 8) + std::string(300000, 'h');
    std::string long_tail;
    for (int n = 0; long_tail.size() < 90000; ++n) long_tail += "\"meta\": " + std::to_string(n);
    const std::string first = "], \"meta\": {\"s3filename\": \"a\"}}";
    GzipWriter writer(head.size());
    for (std::size_t at = 0; at < head.size(); at += 7000)
        writer.write(std::string_view(head).substr(at, 7000));
    writer.mark();
    writer.write(first);
    std::string file = writer.finish();
    ASSERT_EQ(file, gzip_compress(head + first));
    for (const std::string& tail :
         {std::string("], \"meta\": {\"s3filename\": \"bb\"}}"), long_tail, std::string(), first}) {
        writer.refinish(file, tail);
        EXPECT_EQ(file, gzip_compress(head + tail)) << tail.size();
    }

    GzipWriter unmarked;
    unmarked.write(head.substr(0, 100));
    std::string other = unmarked.finish();
    EXPECT_THROW(unmarked.refinish(other, first), CodecError);
    std::string short_file = file.substr(0, 10);
    EXPECT_THROW(writer.refinish(short_file, first), CodecError);
    EXPECT_THROW(writer.mark(), CodecError);  // finished
    EXPECT_THROW(unmarked.mark(), CodecError);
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
