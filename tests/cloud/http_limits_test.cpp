// Peers that never finish: a reply that trickles, a body or headers without end, an object
// whose announced size is absurd. Each exchange ends with an error, bounded in time and memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "cloud/codec.h"
#include "cloud/http_session.h"
#include "cloud/s3_transfer.h"
#include "core/wait.h"
#include "local_http_server.h"
#include "s3_peers.h"

namespace kelvo {
namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

// Serves a chunked body of `chunks` pieces of `piece` bytes, `pause_ms` apart.
testing::LocalHttpServer::Handler streaming(std::size_t piece, std::size_t chunks, int pause_ms,
                                            std::atomic<std::size_t>* sent = nullptr) {
    return [=](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "application/octet-stream", [=](std::size_t, httplib::DataSink& sink) {
                for (std::size_t i = 0; i < chunks; ++i) {
                    if (pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
                    const std::string data(piece, 'x');
                    if (!sink.write(data.data(), data.size())) return false;
                    if (sent) *sent += piece;
                }
                sink.done();
                return true;
            });
    };
}

HttpRequest get(const std::string& url) {
    HttpRequest request;
    request.url = url + "/object";
    return request;
}

// One byte every 50 ms never lets the idle limit fire; the deadline ends the exchange long
// before the 200 bytes are through.
TEST(HttpLimits, ATricklingReplyEndsAtTheDeadline) {
    testing::LocalHttpServer server(streaming(1, 200, 50));
    HttpSession session;
    HttpRequest request = get(server.url());
    request.timeout = 2.0;
    request.deadline = 0.5;
    EXPECT_THAT([&] { session.perform(request); },
                ThrowsMessage<HttpTransportError>(
                    HasSubstr("not finished within its deadline of 0.5 s (GET " + request.url)));
}

TEST(HttpLimits, ARequestWithoutADeadlineGetsOneThatGrowsWithWhatItSends) {
    HttpRequest request;
    request.timeout = 5.0;
    EXPECT_DOUBLE_EQ(default_deadline(request), 110.0);
    const std::string body(16384 * 100, 'b');
    request.body = body;
    EXPECT_DOUBLE_EQ(default_deadline(request), 210.0);
}

// A body of exactly the cap is taken; one byte more, or a body without end, is refused once
// the cap is passed (the server sees its writes fail).
TEST(HttpLimits, AReplyBodyIsTakenUpToItsCapAndNoFurther) {
    constexpr std::size_t kCap = 1024 * 1024;
    {
        testing::LocalHttpServer server(streaming(1024, 1024, 0));
        HttpSession session;
        HttpRequest request = get(server.url());
        request.max_body = kCap;
        EXPECT_EQ(session.perform(request).body.size(), kCap);
    }
    {
        testing::LocalHttpServer server(streaming(kCap + 1, 1, 0));
        HttpSession session;
        HttpRequest request = get(server.url());
        request.max_body = kCap;
        EXPECT_THAT([&] { session.perform(request); },
                    ThrowsMessage<HttpTransportError>(
                        HasSubstr("reply body larger than 1048576 bytes (GET " + request.url)));
    }
    std::atomic<std::size_t> sent{0};
    {
        // 64 KiB pieces for as long as they are taken (up to 1 GiB).
        testing::LocalHttpServer server(streaming(64 * 1024, 16 * 1024, 0, &sent));
        HttpSession session;
        HttpRequest request = get(server.url());
        request.max_body = kCap;
        EXPECT_THROW(session.perform(request), HttpTransportError);
    }
    EXPECT_LT(sent.load(), std::size_t{64} * kCap);
}

TEST(HttpLimits, EndlessHeadersAreRefused) {
    std::string reply = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 5000; ++i)
        reply += "X-Pad-" + std::to_string(i) + ": " + std::string(100, 'p') + "\r\n";
    reply += "Content-Length: 0\r\n\r\n";
    testing::RawReplyServer server(reply);
    HttpSession session;
    EXPECT_THAT([&] { session.perform(get(server.url())); },
                ThrowsMessage<HttpTransportError>(HasSubstr("reply headers longer than")));
}

// A download allocates no more than the transfer allows, whatever HEAD claims, and takes no
// more than HEAD announced.
TEST(HttpLimits, ADownloadNeverTrustsTheSizeItIsToldBeyondItsBound) {
    ScopedTimescale fast(0.01);
    const S3Client client("key", "secret", "");
    {
        testing::RawReplyServer server(
            "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\nETag: \"e\"\r\n\r\n");
        testing::ScopedEnv endpoint("KELVOSYNC_S3_ENDPOINT", server.url());
        EXPECT_THAT([&] { managed_download(client, "bucket", "mga_ano.ubx.z", transfer_config()); },
                    ThrowsMessage<S3Error>(HasSubstr("ObjectTooLarge")));
    }
    {
        // HEAD and GET get the same answer: ten bytes announced, a megabyte sent.
        testing::RawReplyServer server("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" +
                                       std::string(1024 * 1024, 'z'));
        testing::ScopedEnv endpoint("KELVOSYNC_S3_ENDPOINT", server.url());
        TransferConfig config;
        EXPECT_EQ(managed_download(client, "bucket", "k", config), std::string(10, 'z'));
    }
}

TEST(HttpLimits, DecompressionStopsAtItsCap) {
    const std::string text(1024 * 1024, '\0');
    for (const bool gzip : {false, true}) {
        const std::string packed = gzip ? gzip_compress(text) : zlib_compress(text);
        const auto unpack = [&](std::size_t cap) {
            return gzip ? gzip_decompress(packed, cap) : zlib_decompress(packed, cap);
        };
        EXPECT_EQ(unpack(text.size()), text) << gzip;
        EXPECT_THAT([&] { unpack(text.size() - 1); },
                    ThrowsMessage<CodecError>("decompressed data larger than " +
                                              std::to_string(text.size() - 1) + " bytes"))
            << gzip;
        EXPECT_THROW(unpack(0), CodecError) << gzip;
        EXPECT_EQ(unpack(kDefaultMaxInflated), text) << gzip;
    }
}

}  // namespace
}  // namespace kelvo
