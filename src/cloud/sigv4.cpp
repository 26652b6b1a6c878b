/*
 * Computes AWS Signature Version 4 for a request, along with the SHA-256 helpers it rests on.
 * sigv4_sign puts the request into canonical form, hashes that into a string to sign, and signs it
 * with a key derived from the secret through a chain of HMACs. The server repeats the same steps,
 * so a difference of one byte in order, case or spacing makes the signature fail. Sha256Stream
 * does the hashing for data in pieces and must see its updates before the one hex_digest call.
 */
#include "cloud/sigv4.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "cloud/sha256_stream.h"
#include "cloud/text_codec.h"

namespace kelvo {
namespace {

std::string hex(const unsigned char* data, std::size_t size) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // High four bits first, so byte 175 becomes af.
        out += kHex[data[i] >> 4];
        out += kHex[data[i] & 15];
    }
    return out;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &size))
        throw std::runtime_error("HMAC-SHA256 failed");
    // The raw bytes, not hex, since a result can serve as the key of the next HMAC; the explicit
    // size keeps zero bytes inside the digest.
    return std::string(reinterpret_cast<const char*>(out), size);
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Trimmed, with runs of spaces inside made one space.
std::string canonical_value(std::string_view value) {
    std::string out;
    bool space = false;
    for (const char c : value) {
        if (c == ' ' || c == '\t') {
            // A blank is only remembered here and written before the next other character, so
            // blanks at either end vanish and a run inside leaves one space.
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += c;
    }
    return out;
}

}  // namespace

std::string sha256_hex(std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!EVP_Digest(data.data(), data.size(), out, &size, EVP_sha256(), nullptr))
        throw std::runtime_error("SHA-256 failed");
    return hex(out, size);
}

std::string sha256_hex(const std::vector<std::string_view>& pieces) {
    Sha256Stream digest;
    for (std::string_view piece : pieces) digest.update(piece);
    return digest.hex_digest();
}

struct Sha256Stream::Context {
    EVP_MD_CTX* md = nullptr;
    // Set by hex_digest, after which update and a second hex_digest throw.
    bool done = false;
};

Sha256Stream::Sha256Stream() : context_(std::make_unique<Context>()) {
    context_->md = EVP_MD_CTX_new();
    if (!context_->md || EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1) {
        // The destructor does not run when the constructor throws, so the context is freed here;
        // freeing null does nothing.
        EVP_MD_CTX_free(context_->md);
        throw std::runtime_error("SHA-256 failed");
    }
}

Sha256Stream::~Sha256Stream() {
    EVP_MD_CTX_free(context_->md);
}

void Sha256Stream::update(std::string_view piece) {
    if (context_->done) throw std::logic_error("SHA-256 already finished");
    if (EVP_DigestUpdate(context_->md, piece.data(), piece.size()) != 1)
        throw std::runtime_error("SHA-256 failed");
}

std::string Sha256Stream::hex_digest() {
    if (context_->done) throw std::logic_error("SHA-256 already finished");
    // Set before finishing, so a failed attempt cannot be repeated either.
    context_->done = true;
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context_->md, out, &size) != 1)
        throw std::runtime_error("SHA-256 failed");
    return hex(out, size);
}

std::string amz_date(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    gmtime_r(&t, &utc);
    // The text takes 16 characters and a terminator.
    char text[20];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

std::string sigv4_canonical_query(const std::vector<std::pair<std::string, std::string>>& query) {
    std::vector<std::pair<std::string, std::string>> encoded;
    encoded.reserve(query.size());
    for (const auto& [name, value] : query)
        encoded.emplace_back(url_encode(name), url_encode(value));
    // Sorting follows the encoding because the signature's order is that of the encoded names,
    // then values.
    std::sort(encoded.begin(), encoded.end());
    std::string out;
    for (const auto& [name, value] : encoded) {
        if (!out.empty()) out += '&';
        out += name + "=" + value;
    }
    return out;
}

SigV4Signature sigv4_sign(const SigV4Input& input, const SigV4Key& key,
                          const std::string& amz_date) {
    std::map<std::string, std::string> headers;
    for (const auto& h : input.headers) {
        // The map sorts by lower-case name and joins repeated headers: X-A with 1 and x-a with 2
        // become x-a:1,2.
        auto& value = headers[lower(h.name)];
        value += (value.empty() ? "" : ",") + canonical_value(h.value);
    }
    SigV4Signature sig;
    std::string canonical_headers;
    for (const auto& [name, value] : headers) {
        canonical_headers += name + ":" + value + "\n";
        sig.signed_headers += (sig.signed_headers.empty() ? "" : ";") + name;
    }
    // canonical_headers ends with its own newline, so the one added after it makes the blank line
    // the format requires.
    sig.canonical_request = input.method + "\n" + input.canonical_uri + "\n" +
                            sigv4_canonical_query(input.query) + "\n" + canonical_headers + "\n" +
                            sig.signed_headers + "\n" + input.payload_sha256;

    // The first eight characters are the day, which limits the signing key to that day, region and
    // service.
    const std::string date = amz_date.substr(0, 8);
    const std::string scope = date + "/" + key.region + "/" + key.service + "/aws4_request";
    sig.string_to_sign =
        "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + sha256_hex(sig.canonical_request);

    const std::string signing_key =
        hmac_sha256(hmac_sha256(hmac_sha256(hmac_sha256("AWS4" + key.secret_key, date), key.region),
                                key.service),
                    "aws4_request");
    const std::string raw = hmac_sha256(signing_key, sig.string_to_sign);
    sig.signature = hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
    sig.authorization = "AWS4-HMAC-SHA256 Credential=" + key.access_key + "/" + scope +
                        ",SignedHeaders=" + sig.signed_headers + ",Signature=" + sig.signature;
    return sig;
}

}  // namespace kelvo
