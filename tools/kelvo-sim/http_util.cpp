/*
 * Turns request bodies into plain bytes or JSON, writes JSON replies, and holds the zlib, base64,
 * hex and lower-case helpers the simulated services share. A body passes from json_body to
 * decoded_body, which picks the decoder by Content-Encoding and reports failures as HttpError with
 * the status to send. The inflating functions share one routine and differ in the framing they
 * accept and the order in which they try it. No state is kept between calls.
 */
#include "http_util.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include "http_front.h"

namespace kelvo::sim {

void reply_json(httplib::Response& res, const Json& value, int status) {
    res.status = status;
    res.set_content(value.dump(), "application/json");
}

void reply_error(httplib::Response& res, int status, const std::string& message) {
    reply_json(res, Json{{"error", message}}, status);
}

namespace {

// The sign and size of window_bits choose the framing zlib demands: 15 a zlib stream, 15 + 16 a
// gzip file, 15 + 32 either of them by header, -15 a raw deflate stream. The result is true only
// if the end of the stream was reached, so empty or cut-off input gives false. After a failure
// `out` may hold the part inflated so far.
bool inflate_with(const std::string& data, int window_bits, std::string& out) {
    z_stream zs{};
    if (inflateInit2(&zs, window_bits) != Z_OK) return false;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    std::array<char, 16384> buf;
    int r;
    out.clear();
    // Each pass empties one 16384-byte buffer into `out`: 40000 inflated bytes take passes of
    // 16384, 16384 and 7232. A full buffer asks for another pass even with no input left, since
    // zlib may still hold output back.
    do {
        zs.next_out = reinterpret_cast<Bytef*>(buf.data());
        zs.avail_out = buf.size();
        r = inflate(&zs, Z_NO_FLUSH);
        if (r != Z_OK && r != Z_STREAM_END) break;
        out.append(buf.data(), buf.size() - zs.avail_out);
    } while (r != Z_STREAM_END && (zs.avail_in > 0 || zs.avail_out == 0));
    inflateEnd(&zs);
    return r == Z_STREAM_END;
}

std::string compress_with(const std::string& data, int window_bits) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::string out;
    // deflateBound is an upper limit for this input size, which lets a single deflate call with
    // Z_FINISH complete. The string is cut to the bytes really written afterwards.
    out.resize(deflateBound(&zs, static_cast<uLong>(data.size())));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int r = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (r != Z_STREAM_END) throw std::runtime_error("deflate failed");
    return out;
}

}  // namespace

const char* body_form_name(BodyForm form) {
    switch (form) {
        case BodyForm::none:
            return "none";
        case BodyForm::plain:
            return "plain";
        case BodyForm::zlib:
            return "zlib";
        case BodyForm::gzip:
            return "gzip";
        case BodyForm::raw_deflate:
            return "raw deflate";
        case BodyForm::undecodable:
            break;
    }
    return "undecodable";
}

BodyForm compressed_form(const std::string& data, std::string& inflated) {
    inflated.clear();
    // The two gzip magic bytes settle the form. A damaged gzip file is thus reported as
    // undecodable and never tried as another framing.
    if (data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x1f &&
        static_cast<unsigned char>(data[1]) == 0x8b)
        return inflate_with(data, 15 + 16, inflated) ? BodyForm::gzip : BodyForm::undecodable;
    // zlib goes before raw deflate because its two-byte header can be checked (0x78 0x9c is 30876,
    // a multiple of 31), while a raw stream has no header to recognise and can only be tried last.
    if (inflate_with(data, 15, inflated)) return BodyForm::zlib;
    if (inflate_with(data, -15, inflated)) return BodyForm::raw_deflate;
    inflated.clear();
    return BodyForm::undecodable;
}

std::string inflate_zlib(const std::string& data) {
    std::string out;
    if (!inflate_with(data, 15, out)) throw std::runtime_error("not a zlib stream");
    return out;
}

std::string inflate_gzip(const std::string& data) {
    std::string out;
    bool magic = data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x1f &&
                 static_cast<unsigned char>(data[1]) == 0x8b;
    if (!magic || !inflate_with(data, 15 + 16, out)) throw std::runtime_error("not a gzip file");
    return out;
}

std::string inflate_any(const std::string& data) {
    std::string out;
    if (inflate_with(data, 15 + 32, out)) return out;  // zlib or gzip header
    // inflate_with clears `out` first, so nothing from the failed attempt above mixes into this
    // one.
    if (inflate_with(data, -15, out)) return out;      // raw deflate
    throw std::runtime_error("body does not decompress");
}

std::string zlib_compress(const std::string& data) {
    return compress_with(data, 15);
}
std::string gzip_compress(const std::string& data) {
    return compress_with(data, 15 + 16);
}

std::string decoded_body(const httplib::Request& req) {
    // client_header is needed here because the front end passes this header on under another name.
    // The whole value is compared, so a list such as "gzip, deflate" ends in the 415 below.
    std::string encoding = lower_text(client_header(req, "Content-Encoding"));
    if (encoding.empty() || encoding == "identity") return req.body;
    if (encoding == "gzip" || encoding == "deflate" || encoding == "x-gzip") {
        try {
            return inflate_any(req.body);
        } catch (const std::exception& e) {
            throw HttpError(
                400, std::string("body under Content-Encoding ") + encoding + ": " + e.what());
        }
    }
    throw HttpError(415, "unsupported Content-Encoding " + encoding);
}

Json json_body(const httplib::Request& req) {
    std::string body = decoded_body(req);
    // Tested after decoding and before parsing: an empty text is not valid JSON and would
    // otherwise become a 400.
    if (body.empty()) return nullptr;
    try {
        return Json::parse(body);
    } catch (const std::exception&) {
        throw HttpError(400, "body is not JSON");
    }
}

static const char* kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Three bytes become four characters of six bits each: "Man" is 0x4D616E, which splits into 19,
// 22, 5, 46 and gives "TWFu". The uint8_t casts keep bytes from 0x80 up from spreading their sign
// bit over the neighbours.
std::string base64_encode(const std::string& data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
    // bytes.
    while (i + 2 < data.size()) {
        uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += kB64[v & 63];
        i += 3;
    }
    // One or two bytes may be left over, and "=" fills the group up to four characters: "M" gives
    // "TQ==".
    if (i + 1 == data.size()) {
        uint32_t v = uint8_t(data[i]) << 16;
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == data.size()) {
        uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Collects six bits per character and emits a byte once eight are there. For "TQ==", 19 and 16
// make 1232 in twelve bits; shifted right by four that is 77, "M", and the four spare bits are
// dropped. Line breaks are skipped, and any other character outside the alphabet gives nullopt.
std::optional<std::string> base64_decode(const std::string& text) {
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    size_t pad = 0;
    for (char c : text) {
        if (c == '=') {
            ++pad;
            continue;
        }
        if (c == '\n' || c == '\r') continue;
        // Padding may only be followed by more padding or line breaks.
        if (pad) return std::nullopt;
        const char* p = std::strchr(kB64, c);
        // strchr also matches the terminating zero of the alphabet, so a zero byte has to be
        // refused separately.
        if (c == 0 || p == nullptr) return std::nullopt;
        acc = (acc << 6) | static_cast<uint32_t>(p - kB64);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    if (pad > 2) return std::nullopt;
    return out;
}

std::string lower_text(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string hex_encode(const std::string& data) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    // unsigned char keeps c >> 4 within 0 to 15; a negative char would index before the digits.
    for (unsigned char c : data) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace kelvo::sim
