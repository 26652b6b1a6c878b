/*
 * Rebuilds on the server side what a client signed, so that a caller can compare signatures. The
 * parsed Authorization header supplies the scope and the signed header names. From these come the
 * canonical request, whose hash goes into the string to sign, and the derived key, which turns
 * that string into a hex signature. For signed streaming bodies the same key then signs the chunks
 * in sequence, starting from the request's signature. The functions share no state: malformed
 * headers give an empty optional, while missing signed headers and bad bodies throw.
 */
#include "sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "http_util.h"

namespace kelvo::sim::sigv4 {
namespace {

// Returns the hash as raw bytes, which may include zeros, so the string is built from the pointer
// and the reported length: 32 bytes for SHA-256, 16 for MD5.
std::string digest(const EVP_MD* md, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    return std::string(reinterpret_cast<char*>(out), len);
}

// Drops blanks at both ends and turns inner runs into one space. A blank only sets a flag, and the
// space is written when another character follows, so "  a   b " becomes "a b" and the trailing
// blank is never emitted.
std::string trim_collapse(const std::string& value) {
    std::string out;
    bool space = false;
    for (char c : value) {
        if (c == ' ' || c == '\t') {
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += c;
    }
    return out;
}

// Removes spaces and tabs at the ends only. Text of nothing but blanks returns early, because
// there is no first character to count the length from.
std::string strip(const std::string& text) {
    size_t b = text.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    size_t e = text.find_last_not_of(" \t");
    return text.substr(b, e - b + 1);
}

// Accepts both letter cases and returns -1 for anything else, which lets callers validate and
// convert with the same function.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string sha256_hex(const std::string& data) {
    return hex_encode(digest(EVP_sha256(), data));
}

std::string md5_raw(const std::string& data) {
    return digest(EVP_md5(), data);
}

// The result is raw bytes because signing_key() feeds it back in as the next key; a hex string
// there would give a different signature.
std::string hmac_sha256(const std::string& key, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
}

std::string uri_decode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // An escape needs two hex digits after the "%", both inside the text. "%2F" gives 2 * 16 +
        // 15 = 47, the slash, while "%4" at the end or "%zz" is copied unchanged instead of being
        // rejected.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string uri_encode(const std::string& text, bool keep_slash) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    // Walks unsigned bytes: with a signed char, a byte from 0x80 up could be negative, which
    // std::isalnum does not allow and which would index before the digit table. UTF-8 text is thus
    // escaped byte by byte.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
            (keep_slash && c == '/')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

// Splits the rest of the header at commas and each part at its first "=". Parts without "=" and
// unknown names are skipped, and the order of the parts does not matter. An empty optional covers
// another algorithm, a malformed credential and missing parts alike.
std::optional<Authorization> parse_authorization(const std::string& header) {
    const std::string algo = "AWS4-HMAC-SHA256";
    if (header.rfind(algo, 0) != 0) return std::nullopt;
    Authorization a;
    std::string rest = header.substr(algo.size());
    size_t pos = 0;
    while (pos < rest.size()) {
        size_t comma = rest.find(',', pos);
        if (comma == std::string::npos) comma = rest.size();
        std::string part = strip(rest.substr(pos, comma - pos));
        pos = comma + 1;
        size_t eq = part.find('=');
        if (eq == std::string::npos) continue;
        std::string name = part.substr(0, eq);
        std::string value = part.substr(eq + 1);
        if (name == "Credential") {
            std::vector<std::string> fields;
            size_t s = 0;
            for (;;) {
                size_t slash = value.find('/', s);
                fields.push_back(
                    value.substr(s, slash == std::string::npos ? std::string::npos : slash - s));
                if (slash == std::string::npos) break;
                s = slash + 1;
            }
            // The scope has to split into exactly five fields, so an access key containing a slash
            // makes the header invalid.
            if (fields.size() != 5 || fields[4] != "aws4_request") return std::nullopt;
            a.access_key = fields[0];
            a.date = fields[1];
            a.region = fields[2];
            a.service = fields[3];
        } else if (name == "SignedHeaders") {
            size_t s = 0;
            for (;;) {
                size_t semi = value.find(';', s);
                std::string h =
                    value.substr(s, semi == std::string::npos ? std::string::npos : semi - s);
                // Lower-cased because Request::header is looked up by lower-case name; empty
                // names, as in "host;;x-amz-date", are dropped.
                if (!h.empty()) a.signed_headers.push_back(lower_text(h));
                if (semi == std::string::npos) break;
                s = semi + 1;
            }
        } else if (name == "Signature") {
            a.signature = value;
        }
    }
    // Only lengths are checked here: 8 characters of date and the 64 hex digits of a 32-byte HMAC.
    // Region and service may be empty, and whether the signature matches is left to the caller.
    if (a.access_key.empty() || a.date.size() != 8 || a.signed_headers.empty() ||
        a.signature.size() != 64)
        return std::nullopt;
    return a;
}

// Both sides must arrive at the same bytes, so every part is normalised before joining. The
// payload hash is taken as given and not computed from a body, since the caller may hold a literal
// marker instead of a hash.
std::string canonical_request(const Request& request,
                              const std::vector<std::string>& signed_headers,
                              const std::string& payload_hash) {
    std::string path = request.raw_path.empty() ? "/" : request.raw_path;
    // Decoding before encoding gives one spelling whatever the client sent: "/a%20b" and "/a b"
    // both become "/a%20b", and an existing escape is not escaped twice.
    std::string canonical_uri = uri_encode(uri_decode(path), true);

    std::vector<std::pair<std::string, std::string>> params;
    size_t pos = 0;
    const std::string& q = request.raw_query;
    while (pos < q.size()) {
        size_t amp = q.find('&', pos);
        if (amp == std::string::npos) amp = q.size();
        std::string item = q.substr(pos, amp - pos);
        pos = amp + 1;
        if (item.empty()) continue;
        size_t eq = item.find('=');
        std::string name = item.substr(0, eq);
        // A parameter without "=" gets an empty value and still appears with the sign: "b=2&acl"
        // ends up as "acl=&b=2".
        std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
        params.emplace_back(uri_encode(uri_decode(name), false),
                            uri_encode(uri_decode(value), false));
    }
    // Sorting comes after encoding because the order is defined on the encoded text. Pairs compare
    // by name first and then by value, which also settles the order of repeated names.
    std::sort(params.begin(), params.end());
    std::string canonical_query;
    for (const auto& [name, value] : params) {
        if (!canonical_query.empty()) canonical_query += '&';
        canonical_query += name + "=" + value;
    }

    std::vector<std::string> names = signed_headers;
    std::sort(names.begin(), names.end());
    std::string canonical_headers;
    std::string signed_list;
    for (const auto& name : names) {
        auto values = request.header(name);
        if (!values) throw std::invalid_argument("signed header " + name + " missing");
        std::string joined;
        // A header sent several times becomes one line, its values joined by commas in the order
        // sent and not sorted.
        for (size_t i = 0; i < values->size(); ++i) {
            if (i) joined += ',';
            joined += trim_collapse((*values)[i]);
        }
        canonical_headers += name + ":" + joined + "\n";
        if (!signed_list.empty()) signed_list += ';';
        signed_list += name;
    }
    // Each header line already ends in a newline, so the extra one here forms the blank line that
    // separates the headers from the list of their names.
    return request.method + "\n" + canonical_uri + "\n" + canonical_query + "\n" +
           canonical_headers + "\n" + signed_list + "\n" + payload_hash;
}

std::string string_to_sign(const std::string& amz_date, const std::string& scope,
                           const std::string& canonical_request) {
    return "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + sha256_hex(canonical_request);
}

// Chains four HMACs, each result being the key of the next, so the key holds for one date, region
// and service only. The arguments must be those of the scope in the string to sign.
std::string signing_key(const std::string& secret, const std::string& date,
                        const std::string& region, const std::string& service) {
    std::string k = hmac_sha256("AWS4" + secret, date);
    k = hmac_sha256(k, region);
    k = hmac_sha256(k, service);
    return hmac_sha256(k, "aws4_request");
}

std::string signature(const std::string& key, const std::string& sts) {
    return hex_encode(hmac_sha256(key, sts));
}

// Including the previous signature ties every chunk to its predecessor, so a chunk that is
// changed, moved or left out breaks the check from there on.
std::string chunk_signature(const std::string& key, const std::string& amz_date,
                            const std::string& scope, const std::string& previous_signature,
                            const std::string& chunk) {
    std::string sts = "AWS4-HMAC-SHA256-PAYLOAD\n" + amz_date + "\n" + scope + "\n" +
                      previous_signature + "\n" + sha256_hex("") + "\n" + sha256_hex(chunk);
    return signature(key, sts);
}

// Each round reads a header line "size[;chunk-signature=hex]", then that many data bytes and a
// line end. For example "5\r\nhello\r\n0\r\n" yields "hello". A body that stops before its
// zero-size chunk is incomplete, even if all its data arrived.
std::string decode_aws_chunked(const std::string& body, const std::string* key,
                               const std::string& amz_date, const std::string& scope,
                               const std::string& seed_signature) {
    std::string out;
    std::string previous = seed_signature;
    size_t pos = 0;
    for (;;) {
        size_t eol = body.find("\r\n", pos);
        if (eol == std::string::npos) throw std::runtime_error("IncompleteBody");
        std::string line = body.substr(pos, eol - pos);
        pos = eol + 2;
        size_t semi = line.find(';');
        std::string size_text = line.substr(0, semi);
        // Eight hex digits keep the value at or below 0xFFFFFFFF, so neither the multiplication
        // below nor the later addition to the position overflows a 64-bit size_t.
        if (size_text.empty() || size_text.size() > 8)
            throw std::runtime_error("InvalidChunkSizeError");
        size_t size = 0;
        for (char c : size_text) {
            int v = hex_value(c);
            if (v < 0) throw std::runtime_error("InvalidChunkSizeError");
            size = size * 16 + static_cast<size_t>(v);
        }
        std::string chunk_sig;
        if (semi != std::string::npos) {
            std::string ext = line.substr(semi + 1);
            const std::string tag = "chunk-signature=";
            if (ext.rfind(tag, 0) == 0) chunk_sig = ext.substr(tag.size());
        }
        if (pos + size > body.size()) throw std::runtime_error("IncompleteBody");
        std::string chunk = body.substr(pos, size);
        pos += size;
        // Without a key, signatures in the chunk headers are ignored. With one, a chunk lacking
        // its signature fails too, because the empty text never equals the expected hex. The final
        // empty chunk is checked before the loop ends.
        if (key) {
            std::string expected = chunk_signature(*key, amz_date, scope, previous, chunk);
            if (chunk_sig != expected) throw std::runtime_error("SignatureDoesNotMatch");
            previous = expected;
        }
        out += chunk;
        if (size == 0) break;  // trailers (if any) follow; they are not part of the data
        // The bounds check above guarantees that the position is at most the body's size, so
        // compare() cannot throw out_of_range; a cut-off line end just compares unequal.
        if (body.compare(pos, 2, "\r\n") != 0) throw std::runtime_error("IncompleteBody");
        pos += 2;
    }
    return out;
}

}  // namespace kelvo::sim::sigv4
