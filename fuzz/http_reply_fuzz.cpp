// The HTTP reply as the transport hands it over: header lines, then body pieces. The first
// three bytes choose the limits (body cap, header cap) and the size of the body pieces; the
// rest is the reply, its headers up to the first empty line.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cloud/codec.h"
#include "cloud/http_reply.h"
#include "core/json.h"

using namespace kelvo;

namespace {

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool padded(std::string_view text) {
    return !text.empty() && (text.front() == ' ' || text.front() == '\t' || text.back() == ' ' ||
                             text.back() == '\t' || text.back() == '\r' || text.back() == '\n');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    HttpReplyLimits limits;
    limits.max_body = static_cast<std::size_t>(data[0]) * 16;
    limits.max_header_bytes = static_cast<std::size_t>(data[1]) * 8;
    const std::size_t piece = data[2] % 64 + 1;
    std::string_view reply(reinterpret_cast<const char*>(data + 3), size - 3);

    HttpReplyReader reader(limits);
    std::size_t header_bytes = 0;
    std::size_t lines_since_status = 0;
    bool refused = false;
    // Header lines end at "\n"; the head ends at the first line that is only a line end.
    while (!reply.empty()) {
        const std::size_t end = reply.find('\n');
        const std::string_view line =
            reply.substr(0, end == std::string_view::npos ? reply.size() : end + 1);
        reply.remove_prefix(line.size());
        header_bytes += line.size();
        const bool taken = reader.header_line(line);
        if (taken != (!refused && header_bytes <= limits.max_header_bytes)) std::abort();
        refused = refused || !taken;
        if (taken && line.rfind("HTTP/", 0) == 0)
            lines_since_status = 0;
        else if (taken && line.find(':') != std::string_view::npos)
            ++lines_since_status;
        if (line == "\r\n" || line == "\n") break;
    }
    std::size_t body_bytes = 0;
    while (!reply.empty()) {
        const std::string_view bytes = reply.substr(0, piece);
        reply.remove_prefix(bytes.size());
        body_bytes += bytes.size();
        const bool taken = reader.body(bytes);
        if (taken != (!refused && body_bytes <= limits.max_body)) std::abort();
        refused = refused || !taken;
    }
    if (refused != reader.refusal().has_value()) std::abort();

    const HttpResponse& response = reader.response();
    if (response.body.size() > limits.max_body) std::abort();
    if (!refused && response.body.size() != body_bytes) std::abort();
    if (response.headers.size() != lines_since_status) std::abort();
    for (const HttpHeader& header : response.headers) {
        if (padded(header.name) || padded(header.value)) std::abort();
        // The lookup finds the first header of that name, in any case.
        std::string upper = header.name;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const auto first =
            std::find_if(response.headers.begin(), response.headers.end(),
                         [&](const HttpHeader& h) { return same_name(h.name, header.name); });
        if (response.header(upper) != first->value) std::abort();
    }

    // What callers do with a body: read it as JSON (never throwing) and unpack it within a cap.
    const Json json = Json::parse(response.body, nullptr, /*allow_exceptions=*/false);
    (void)json;
    for (const bool gzip : {false, true}) {
        try {
            const std::string unpacked =
                gzip ? gzip_decompress(response.body, 4096) : zlib_decompress(response.body, 4096);
            if (unpacked.size() > 4096) std::abort();
        } catch (const CodecError&) {
        }
    }
    return 0;
}
