/*
 * Answers S3 requests over HTTP from the ObjectStore. serve() takes a request through fixed steps:
 * name the operation, fire a matching fault, authenticate and unwrap the body, check digests, call
 * the store, and write a journal entry. Errors travel as exceptions: S3Error carries its own
 * status and code, while a runtime_error from the store carries the S3 code as its text. Faults
 * are added from outside and used up by requests, possibly on different threads, so mutex_ guards
 * their list.
 */
#include "s3_server.h"

#include <zlib.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>

#include "core/xml_text.h"
#include "http_util.h"
#include "sigv4.h"

namespace kelvo::sim {
namespace {

constexpr double kMaxSkewSeconds = 15 * 60;
constexpr std::string_view kUserMetaPrefix = "x-amz-meta-";

// The texts are escaped because they can hold what the client sent, such as the path or the region
// from its header. The Region element appears only when a region is given.
std::string error_xml(const std::string& code, const std::string& message,
                      const std::string& resource, const std::string& region = {}) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + xml_escape(code) +
           "</Code><Message>" + xml_escape(message) + "</Message>" +
           (region.empty() ? std::string() : "<Region>" + xml_escape(region) + "</Region>") +
           "<Resource>" + xml_escape(resource) + "</Resource></Error>";
}

std::string http_date(double seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

// The milliseconds are fixed text, not taken from the value: 1700000000.75 gives
// 2023-11-14T22:13:20.000Z.
std::string iso_date(double seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
    return buf;
}

// "20130524T000000Z" -> UTC seconds; nullopt when malformed.
std::optional<double> parse_amz_date(const std::string& text) {
    std::tm tm{};
    if (text.size() != 16 || !strptime(text.c_str(), "%Y%m%dT%H%M%SZ", &tm)) return std::nullopt;
    return static_cast<double>(timegm(&tm));
}

std::optional<double> parse_http_date(const std::string& text) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (!end) return std::nullopt;
    return static_cast<double>(timegm(&tm));
}

// Finds the first item whose decoded name matches and returns its decoded value. A missing item,
// one without '=' and one with nothing after it all give an empty text, so callers that need to
// tell them apart pass `present`. In "uploads&prefix=a%2Fb", prefix is found in the second item,
// from position 8, and gives "a/b".
std::string query_param(const std::string& raw_query, const std::string& name,
                        bool* present = nullptr) {
    size_t pos = 0;
    if (present) *present = false;
    while (pos <= raw_query.size()) {
        size_t amp = raw_query.find('&', pos);
        if (amp == std::string::npos) amp = raw_query.size();
        std::string item = raw_query.substr(pos, amp - pos);
        size_t eq = item.find('=');
        if (sigv4::uri_decode(item.substr(0, eq)) == name) {
            if (present) *present = true;
            return eq == std::string::npos ? std::string() : sigv4::uri_decode(item.substr(eq + 1));
        }
        pos = amp + 1;
    }
    return {};
}

// S3 sends this checksum as base64 of its four bytes, high byte first, not as digits. The text
// 123456789 has the CRC 0xCBF43926 and gives "y/Q5Jg==".
std::string crc32_base64(const std::string& data) {
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    std::string be = {static_cast<char>((crc >> 24) & 0xff), static_cast<char>((crc >> 16) & 0xff),
                      static_cast<char>((crc >> 8) & 0xff), static_cast<char>(crc & 0xff)};
    return base64_encode(be);
}

// The stored Content-Encoding: what the client sent, without the transfer marker aws-chunked.
std::string stored_encoding(const std::string& header) {
    // Items are trimmed, empty ones dropped, and the rest joined by plain commas in their order:
    // "gzip, aws-chunked" becomes "gzip", and "aws-chunked" alone becomes empty. The marker must
    // go because the body is stored with its chunks unwrapped; a download would otherwise announce
    // an encoding the bytes do not have.
    std::string out;
    size_t pos = 0;
    while (pos <= header.size()) {
        size_t comma = header.find(',', pos);
        if (comma == std::string::npos) comma = header.size();
        std::string item = header.substr(pos, comma - pos);
        size_t b = item.find_first_not_of(' ');
        size_t e = item.find_last_not_of(' ');
        item = b == std::string::npos ? std::string() : item.substr(b, e - b + 1);
        if (!item.empty() && lower_text(item) != "aws-chunked") {
            if (!out.empty()) out += ",";
            out += item;
        }
        pos = comma + 1;
    }
    return out;
}

}  // namespace

// Reads the part list of a CompleteMultipartUpload body by searching for tags. One part with a
// missing member or a bad number makes the whole list empty, and serve() answers an empty list
// with MalformedXML.
std::vector<PartRef> complete_parts(const std::string& xml) {
    auto element = [](const std::string& text,
                      const std::string& name) -> std::optional<std::string> {
        size_t open = text.find("<" + name + ">");
        if (open == std::string::npos) return std::nullopt;
        open += name.size() + 2;
        size_t close = text.find("</" + name + ">", open);
        if (close == std::string::npos) return std::nullopt;
        return text.substr(open, close - open);
    };
    std::vector<PartRef> parts;
    size_t pos = 0;
    while ((pos = xml.find("<Part>", pos)) != std::string::npos) {
        size_t end = xml.find("</Part>", pos);
        if (end == std::string::npos) break;
        std::string part = xml.substr(pos, end - pos);
        pos = end;
        auto number = element(part, "PartNumber");
        auto etag = element(part, "ETag");
        if (!number || !etag) return {};
        std::string digits;
        // White space around the number is skipped, since a client may indent its XML; another
        // character spoils the list.
        for (char c : *number) {
            if (c >= '0' && c <= '9')
                digits += c;
            else if (c != ' ' && c != '\n' && c != '\r' && c != '\t')
                return {};
        }
        if (digits.empty() || digits.size() > 5) return {};
        // The ETag is unescaped because clients may send its quotes as XML entities, while the
        // store's ETags have real quotes. At most five digits are left by now, so std::stoi()
        // stays within int.
        parts.push_back({std::stoi(digits), xml_unescape(*etag)});
    }
    return parts;
}

// Names the operation for the journal and for matching faults, before the request is checked. The
// order of the tests must match the branches in serve(), or a fault would hit another operation
// than the one carried out. Parameters count by presence alone, so "uploads" needs no value. Other
// requests get a name such as "BucketPUT" or "ObjectPOST", which only a fault for "*" can match.
std::string s3_operation(const std::string& method, const std::string& key,
                         const std::string& raw_query) {
    bool has_uploads = false;
    bool has_upload_id = false;
    query_param(raw_query, "uploads", &has_uploads);
    query_param(raw_query, "uploadId", &has_upload_id);
    if (key.empty()) {
        if (method == "GET") return "ListObjectsV2";
        if (method == "HEAD") return "HeadBucket";
        return "Bucket" + method;
    }
    if (method == "PUT") return has_upload_id ? "UploadPart" : "PutObject";
    if (method == "POST" && has_uploads) return "CreateMultipartUpload";
    if (method == "POST" && has_upload_id) return "CompleteMultipartUpload";
    if (method == "DELETE") return has_upload_id ? "AbortMultipartUpload" : "DeleteObject";
    if (method == "GET") return "GetObject";
    if (method == "HEAD") return "HeadObject";
    return "Object" + method;
}

// 0 means that the code is not in the table: add_fault() then asks for an explicit status, and
// serve() falls back to 400.
int s3_error_status(const std::string& code) {
    static const std::pair<const char*, int> table[] = {
        {"SlowDown", 503},
        {"ServiceUnavailable", 503},
        {"InternalError", 500},
        {"RequestTimeout", 400},
        {"AccessDenied", 403},
        {"ExpiredToken", 400},
        {"InvalidToken", 400},
        {"InvalidAccessKeyId", 403},
        {"SignatureDoesNotMatch", 403},
        {"RequestTimeTooSkewed", 403},
        {"NoSuchKey", 404},
        {"NoSuchUpload", 404},
        {"NoSuchBucket", 404},
        {"EntityTooSmall", 400},
        {"InvalidPart", 400},
        {"InvalidPartOrder", 400},
        {"BadDigest", 400},
        {"IncompleteBody", 400},
        {"AuthorizationHeaderMalformed", 400},
        {"PreconditionFailed", 412},
    };
    for (const auto& [name, status] : table) {
        if (code == name) return status;
    }
    return 0;
}

// The count is what remains, or -1 for no limit. For truncate, 0 is a real value (not one byte is
// sent), so only a negative one is left out.
Json S3Server::Fault::to_json() const {
    Json out{{"operation", operation}, {"count", count}};
    if (part) out["part"] = part;
    if (!key.empty()) out["key"] = key;
    if (status) out["status"] = status;
    if (!code.empty()) out["code"] = code;
    if (delay > 0) out["delay"] = delay;
    if (drop) out["drop"] = true;
    if (lose_answer) out["lose_answer"] = true;
    if (truncate >= 0) out["truncate"] = truncate;
    return out;
}

S3Server::S3Server(ObjectStore& store, Journal& journal, CredentialLookup lookup)
    : store_(store), journal_(journal), lookup_(std::move(lookup)) {}

// One pattern takes all paths, because bucket and key are free text; serve() sorts the requests
// out. The library passes HEAD requests to the GET handlers. PATCH and OPTIONS are registered too,
// so that they get an S3 error instead of the library's own. The handler holds `this`, so the
// server must live as long as http takes requests.
void S3Server::install(HttpFront& http) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    http.Get(".*", handler);
    http.Post(".*", handler);
    http.Put(".*", handler);
    http.Delete(".*", handler);
    http.Patch(".*", handler);
    http.Options(".*", handler);
}

void S3Server::add_fault(const Json& request) {
    if (!request.is_object()) throw HttpError(400, "body must be a JSON map");
    static const char* known[] = {"operation", "part", "key",   "status",   "code",       "message",
                                  "delay",     "drop", "count", "truncate", "lose_answer"};
    // A misspelt member is refused by name; ignoring it would leave a fault that does something
    // other than what was asked.
    for (auto it = request.begin(); it != request.end(); ++it) {
        if (std::find_if(std::begin(known), std::end(known),
                         [&](const char* k) { return it.key() == k; }) == std::end(known))
            throw HttpError(400, "unknown fault member " + it.key());
    }
    static const char* operations[] = {"*",
                                       "PutObject",
                                       "UploadPart",
                                       "CreateMultipartUpload",
                                       "CompleteMultipartUpload",
                                       "AbortMultipartUpload",
                                       "GetObject",
                                       "HeadObject",
                                       "DeleteObject",
                                       "ListObjectsV2",
                                       "HeadBucket"};
    Fault f;
    try {
        // value() gives the default for a missing member and throws for one of the wrong type,
        // which the handler below turns into a 400. The defaults mean off or no restriction: "*",
        // part 0 and an empty key match any request, and truncate -1 and count -1 set no limit.
        f.operation = request.value("operation", std::string("*"));
        f.part = request.value("part", 0);
        f.key = request.value("key", std::string());
        f.status = request.value("status", 0);
        f.code = request.value("code", std::string());
        f.message = request.value("message", std::string());
        f.delay = request.value("delay", 0.0);
        f.drop = request.value("drop", false);
        f.lose_answer = request.value("lose_answer", false);
        f.truncate = request.value("truncate", -1L);
        f.count = request.value("count", -1L);
    } catch (const nlohmann::json::exception&) {
        throw HttpError(400,
                        "operation, key, code and message must be texts; part, status, delay, "
                        "truncate and count numbers; drop and lose_answer true or false");
    }
    if (std::find_if(std::begin(operations), std::end(operations),
                     [&](const char* o) { return f.operation == o; }) == std::end(operations))
        throw HttpError(400, "unknown operation " + f.operation);
    if (f.part < 0 || f.part > 10000) throw HttpError(400, "part must be 1 to 10000");
    if (f.part && f.operation != "UploadPart")
        throw HttpError(400, "part is for the operation UploadPart");
    // Code and status can each be given alone: SlowDown brings 503, status 502 brings
    // InternalError, and 404 brings InvalidRequest. After these two steps both are set or neither
    // is, which serve() counts on when it tests only the status.
    if (!f.code.empty() && !f.status) {
        f.status = s3_error_status(f.code);
        if (!f.status) throw HttpError(400, "give the status of error code " + f.code);
    }
    if (f.status && f.code.empty()) {
        f.code = f.status == 503   ? "ServiceUnavailable"
                 : f.status == 403 ? "AccessDenied"
                 : f.status >= 500 ? "InternalError"
                                   : "InvalidRequest";
    }
    if (f.status && (f.status < 300 || f.status > 599))
        throw HttpError(400, "status must be 300 to 599");
    if (f.delay < 0 || f.delay > 600) throw HttpError(400, "delay must be 0 to 600 seconds");
    if (f.truncate >= 0 && f.operation != "GetObject")
        throw HttpError(400, "truncate is for the operation GetObject");
    // With a lost answer the operation runs as usual and just the reply is missing; the others
    // replace the reply or cut it short, so they cannot be combined with it.
    if (f.lose_answer && (f.status || f.drop || f.truncate >= 0))
        throw HttpError(400, "lose_answer goes with no status, code, drop or truncate");
    if (!f.status && f.delay <= 0 && !f.drop && f.truncate < 0 && !f.lose_answer)
        throw HttpError(400,
                        "a fault needs a status or code, a delay, drop, truncate or lose_answer");
    // -1 keeps the fault until clear_faults(). 0 has to be refused: take_fault() counts down
    // positive values only, so it would fire without end.
    if (f.count == 0 || f.count < -1) throw HttpError(400, "count must be at least 1");
    if (f.message.empty() && f.status) f.message = "simulated " + f.code;
    std::lock_guard lock(mutex_);
    faults_.push_back(f);
}

void S3Server::clear_faults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

Json S3Server::faults() const {
    std::lock_guard lock(mutex_);
    Json out = Json::array();
    for (const auto& f : faults_) out.push_back(f.to_json());
    return out;
}

// Hands out the first fault, in the order they were added, that fits the operation, part and key.
// It is counted down under the lock, so two requests at once cannot both use the last shot. With
// count 2 the first request leaves 1 and the second removes the fault; -1 is not counted. The copy
// is made first because erase() destroys the element.
std::optional<S3Server::Fault> S3Server::take_fault(const std::string& operation, int part,
                                                    const std::string& key) {
    std::lock_guard lock(mutex_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->operation != "*" && it->operation != operation) continue;
        if (it->part && it->part != part) continue;
        if (!it->key.empty() && it->key != key) continue;
        Fault fired = *it;
        if (it->count > 0 && --it->count == 0) faults_.erase(it);
        return fired;
    }
    return std::nullopt;
}

// Returns the body with any aws-chunked framing removed, and throws S3Error when a check fails.
// The checks go from the credentials and region through the date to the signature, and only then
// to the body, whose declared hash is part of what was signed. issued_bucket is filled in on the
// way; comparing it with the requested bucket is left to serve().
std::string S3Server::authenticate(const httplib::Request& req, std::string& issued_bucket) {
    std::string auth_header = client_header(req, "Authorization");
    if (auth_header.empty()) throw S3Error(403, "AccessDenied", "Anonymous access is not allowed");
    auto auth = sigv4::parse_authorization(auth_header);
    if (!auth)
        throw S3Error(400, "AuthorizationHeaderMalformed", "The authorization header is malformed");
    auto creds = lookup_(auth->access_key);
    if (!creds)
        throw S3Error(403, "InvalidAccessKeyId",
                      "The AWS Access Key Id you provided does not exist");
    if (auth->service != "s3")
        throw S3Error(400, "AuthorizationHeaderMalformed", "service must be s3");
    issued_bucket = creds->bucket;
    // As S3 answers a request signed for another region than the bucket's: the right region
    // in the error and in x-amz-bucket-region, so that a client can sign again.
    if (auth->region != creds->region)
        throw S3Error(400, "AuthorizationHeaderMalformed",
                      "The authorization header is malformed; the region '" + auth->region +
                          "' is wrong; expecting '" + creds->region + "'",
                      creds->region);
    auto has_signed = [&](const std::string& name) {
        return std::find(auth->signed_headers.begin(), auth->signed_headers.end(), name) !=
               auth->signed_headers.end();
    };
    if (!has_signed("host"))
        throw S3Error(400, "AuthorizationHeaderMalformed", "host must be signed");

    std::string amz_date = client_header(req, "x-amz-date");
    std::optional<double> when;
    if (!amz_date.empty()) {
        when = parse_amz_date(amz_date);
    } else if (has_client_header(req, "Date")) {
        when = parse_http_date(client_header(req, "Date"));
        if (when) {
            // The string to sign needs the compact form, so a Date header is rewritten: "Fri, 24
            // May 2013 00:00:00 GMT" becomes 20130524T000000Z.
            std::time_t t = static_cast<std::time_t>(*when);
            std::tm tm{};
            gmtime_r(&t, &tm);
            char buf[32];
            std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
            amz_date = buf;
        }
    }
    if (!when) throw S3Error(403, "AccessDenied", "x-amz-date or Date is missing or malformed");
    // The signing key below is derived from the credential's date, while the string to sign uses
    // the request's time, so both must name the same day.
    if (amz_date.substr(0, 8) != auth->date)
        throw S3Error(403, "SignatureDoesNotMatch",
                      "the credential date does not match the request date");
    double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (std::fabs(now - *when) > kMaxSkewSeconds)
        throw S3Error(403, "RequestTimeTooSkewed",
                      "The difference between the request time and the current time is too large");
    if (!creds->sessiontoken.empty() &&
        client_header(req, "x-amz-security-token") != creds->sessiontoken)
        throw S3Error(403, "InvalidToken", "The provided token is malformed or otherwise invalid");

    if (!has_client_header(req, "x-amz-content-sha256"))
        throw S3Error(400, "InvalidRequest",
                      "Missing required header for this request: x-amz-content-sha256");
    std::string payload_hash = client_header(req, "x-amz-content-sha256");

    // Path and query go in as they came, still encoded, since decoding would lose how the client
    // wrote them.
    sigv4::Request sreq;
    sreq.method = original_method(req);
    std::string target = raw_target(req);
    size_t q = target.find('?');
    sreq.raw_path = target.substr(0, q);
    sreq.raw_query = q == std::string::npos ? std::string() : target.substr(q + 1);
    // Returns all values of a repeated header. The client's Content-Encoding sits under
    // X-Kelvo-Content-Encoding in the library's headers and has to be looked up there, or a
    // signature that covers it would not match.
    sreq.header = [&req](const std::string& name) -> std::optional<std::vector<std::string>> {
        if (!has_client_header(req, name)) return std::nullopt;
        std::string stored =
            lower_text(name) == "content-encoding" ? "X-Kelvo-Content-Encoding" : name;
        std::vector<std::string> values;
        auto range = req.headers.equal_range(stored);
        for (auto it = range.first; it != range.second; ++it) values.push_back(it->second);
        return values;
    };
    std::string canonical;
    try {
        canonical = sigv4::canonical_request(sreq, auth->signed_headers, payload_hash);
    } catch (const std::invalid_argument& e) {
        throw S3Error(403, "AccessDenied", e.what());
    }
    std::string key = sigv4::signing_key(creds->secretkey, auth->date, auth->region, auth->service);
    std::string expected =
        sigv4::signature(key, sigv4::string_to_sign(amz_date, auth->scope(), canonical));
    if (expected != auth->signature)
        throw S3Error(
            403, "SignatureDoesNotMatch",
            "The request signature we calculated does not match the signature you provided");

    // The payload: its hash must match what was signed.
    if (payload_hash == "UNSIGNED-PAYLOAD") return req.body;
    // The body comes in chunks with framing of their own. The signed kinds hand over the key, and
    // the request's signature as the start of the chain that links the chunk signatures; the
    // unsigned kind passes no key.
    if (payload_hash.rfind("STREAMING-", 0) == 0) {
        bool is_signed = payload_hash == "STREAMING-AWS4-HMAC-SHA256-PAYLOAD" ||
                         payload_hash == "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER";
        bool is_unsigned = payload_hash == "STREAMING-UNSIGNED-PAYLOAD-TRAILER";
        if (!is_signed && !is_unsigned)
            throw S3Error(400, "InvalidArgument", "unsupported streaming payload");
        try {
            std::string data = sigv4::decode_aws_chunked(req.body, is_signed ? &key : nullptr,
                                                         amz_date, auth->scope(), auth->signature);
            // The decoded length is compared only when the client declares it. Content-Length
            // cannot serve for this, as it includes the framing.
            std::string declared = client_header(req, "x-amz-decoded-content-length");
            if (!declared.empty() && declared != std::to_string(data.size()))
                throw S3Error(400, "IncompleteBody",
                              "decoded length differs from x-amz-decoded-content-length");
            return data;
        } catch (const S3Error&) {
            throw;
        } catch (const std::exception& e) {
            // The decoder's exception text is used as the S3 code: SignatureDoesNotMatch gives
            // 403, another text 400.
            std::string code = e.what();
            throw S3Error(code == "SignatureDoesNotMatch" ? 403 : 400, code,
                          "aws-chunked body rejected");
        }
    }
    if (sigv4::sha256_hex(req.body) != lower_text(payload_hash))
        throw S3Error(
            400, "XAmzContentSHA256Mismatch",
            "The provided 'x-amz-content-sha256' header does not match what was computed");
    return req.body;
}

// Handles one request from start to finish. An S3Error or runtime_error thrown inside the try
// block only fills in the response; control then comes down to the journal entry, and dropping the
// connection is the last act. New checks should therefore throw rather than return, or the request
// would be missing from the journal.
void S3Server::serve(const httplib::Request& req, httplib::Response& res) {
    std::string method = original_method(req);
    std::string target = raw_target(req);
    size_t q = target.find('?');
    std::string raw_path = target.substr(0, q);
    std::string query = q == std::string::npos ? std::string() : target.substr(q + 1);
    std::string path = sigv4::uri_decode(raw_path);
    std::string bucket;
    std::string key;
    // The first segment is the bucket and the rest, slashes included, is the key: "/media/a/b"
    // gives "media" and "a/b". Both "/media" and "/media/" leave the key empty, which makes it a
    // request on the bucket.
    if (path.size() > 1) {
        size_t slash = path.find('/', 1);
        bucket = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
        if (slash != std::string::npos) key = path.substr(slash + 1);
    }
    Json extra = Json::object();
    size_t payload_size = 0;
    std::string operation = s3_operation(method, key, query);
    extra["operation"] = operation;
    int part_number = 0;
    // Read here only to match faults, ahead of authentication. A missing or malformed number stays
    // 0, which fits no fault set for one part; the upload branch reports the error later.
    if (operation == "UploadPart") {
        std::string n = query_param(query, "partNumber");
        if (!n.empty() && n.size() <= 5 && std::all_of(n.begin(), n.end(), ::isdigit))
            part_number = std::stoi(n);
    }
    bool dropped = false;
    bool lose_answer = false;
    long truncate = -1;
    try {
        // Faults fire before authentication, so a request that would have been refused can use one
        // up too.
        if (auto fault = take_fault(operation, part_number, key)) {
            extra["fault"] = fault->code.empty() ? Json(true) : Json(fault->code);
            if (fault->delay > 0)
                std::this_thread::sleep_for(std::chrono::duration<double>(fault->delay));
            if (fault->drop) {
                dropped = true;
                // Thrown just to leave the block: with `dropped` set, the handler writes no
                // response.
                throw S3Error(0, "", "connection dropped");
            }
            if (fault->status) throw S3Error(fault->status, fault->code, fault->message);
            // These two let the request go on: truncate acts in the download branch, lose_answer
            // after the operation.
            truncate = fault->truncate;
            lose_answer = fault->lose_answer;
        }
        if (bucket.empty()) throw S3Error(403, "AccessDenied", "listing buckets is not supported");
        std::string issued_bucket;
        // From here on the code works with payload, not req.body, which may still have the chunk
        // framing.
        std::string payload = authenticate(req, issued_bucket);
        payload_size = payload.size();
        // The credentials reach one bucket only, as the server's policy for them says.
        if (bucket != issued_bucket) {
            extra["protocol_error"] =
                "bucket " + bucket + " is not the issued bucket " + issued_bucket;
            throw S3Error(403, "AccessDenied", "Access Denied");
        }
        // Comes after the policy check, so a foreign bucket gets 403 whether or not it exists.
        if (!store_.bucket_exists(bucket))
            throw S3Error(404, "NoSuchBucket", "The specified bucket does not exist");

        // Both digests are taken over the unwrapped payload. Content-MD5 is base64 of the raw 16
        // bytes, and a text that does not decode counts as a mismatch.
        if (has_client_header(req, "Content-MD5")) {
            auto md5 = base64_decode(client_header(req, "Content-MD5"));
            if (!md5 || *md5 != sigv4::md5_raw(payload))
                throw S3Error(400, "BadDigest",
                              "The Content-MD5 you specified did not match what we received");
        }
        if (has_client_header(req, "x-amz-checksum-crc32") &&
            client_header(req, "x-amz-checksum-crc32") != crc32_base64(payload))
            throw S3Error(400, "BadDigest",
                          "The CRC32 you specified did not match the calculated checksum");

        bool has_uploads = false;
        bool has_upload_id = false;
        query_param(query, "uploads", &has_uploads);
        std::string upload_id = query_param(query, "uploadId", &has_upload_id);
        std::string content_type = client_header(req, "Content-Type");
        std::string content_encoding = stored_encoding(client_header(req, "Content-Encoding"));
        UserMeta user;
        for (const std::string& name : client_header_names(req))
            if (name.size() > kUserMetaPrefix.size() && name.starts_with(kUserMetaPrefix))
                user[name.substr(kUserMetaPrefix.size())] = client_header(req, name);
        // S3's conditional write: only "*" (no object under the key) is supported.
        WriteRule rule = WriteRule::replace;
        // Only put() and complete_upload() take the rule, as they are the calls that write an
        // object under its key.
        if (has_client_header(req, "If-None-Match")) {
            if (client_header(req, "If-None-Match") != "*")
                throw S3Error(501, "NotImplemented", "If-None-Match supports only *");
            rule = WriteRule::only_if_absent;
        }

        if (key.empty()) {
            if (method != "GET" && method != "HEAD")
                throw S3Error(405, "MethodNotAllowed", "not supported on a bucket");
            if (method == "HEAD") {
                res.status = 200;
            } else {
                std::string prefix = query_param(query, "prefix");
                std::string xml =
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult "
                    "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>" +
                    xml_escape(bucket) + "</Name><Prefix>" + xml_escape(prefix) +
                    "</Prefix><KeyCount>";
                // All matches go into one answer, so IsTruncated is fixed at false and no
                // continuation token is offered.
                auto objects = store_.list(bucket, prefix);
                std::string contents;
                for (const auto& m : objects) {
                    contents += "<Contents><Key>" + xml_escape(m.key) + "</Key><LastModified>" +
                                iso_date(m.modified) + "</LastModified><ETag>" +
                                xml_escape(m.etag) + "</ETag><Size>" + std::to_string(m.size) +
                                "</Size><StorageClass>STANDARD</StorageClass></Contents>";
                }
                xml += std::to_string(objects.size()) +
                       "</KeyCount><MaxKeys>1000</MaxKeys><IsTruncated>false" + "</IsTruncated>" +
                       contents + "</ListBucketResult>";
                res.status = 200;
                res.set_content(xml, "application/xml");
            }
        } else if (method == "PUT" && has_upload_id) {
            // Checked again, now as an error of the request. Allowing only digits, and at most
            // five, means that std::stoi() below cannot throw.
            bool has_number = false;
            std::string number_text = query_param(query, "partNumber", &has_number);
            if (!has_number || number_text.empty() || number_text.size() > 5 ||
                !std::all_of(number_text.begin(), number_text.end(), ::isdigit))
                throw S3Error(400, "InvalidArgument", "partNumber must be 1 to 10000");
            std::string etag =
                store_.put_part(upload_id, bucket, key, std::stoi(number_text), payload);
            extra["part"] = std::stoi(number_text);
            res.status = 200;
            res.set_header("ETag", etag);
        } else if (method == "PUT") {
            // A copy request names its source in this header and has no object data in its body,
            // so carrying on would store an empty object.
            if (has_client_header(req, "x-amz-copy-source"))
                throw S3Error(501, "NotImplemented", "copying objects is not supported");
            ObjectMeta meta =
                store_.put(bucket, key, payload, content_type, content_encoding, user, rule);
            res.status = 200;
            res.set_header("ETag", meta.etag);
        } else if (method == "POST" && has_uploads) {
            // Type, encoding and user metadata have to be handed over now: complete_upload() takes
            // none of them.
            std::string id =
                store_.create_upload(bucket, key, content_type, content_encoding, user);
            res.status = 200;
            res.set_content(
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<InitiateMultipartUploadResult "
                "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Bucket>" +
                    xml_escape(bucket) + "</Bucket><Key>" + xml_escape(key) + "</Key><UploadId>" +
                    id + "</UploadId></InitiateMultipartUploadResult>",
                "application/xml");
        } else if (method == "POST" && has_upload_id) {
            std::vector<PartRef> parts = complete_parts(payload);
            if (parts.empty())
                throw S3Error(400, "MalformedXML", "The XML you provided was not well-formed");
            ObjectMeta meta = store_.complete_upload(upload_id, bucket, key, parts, rule);
            extra["parts"] = parts.size();
            res.status = 200;
            res.set_content(
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CompleteMultipartUploadResult "
                "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Location>/" +
                    xml_escape(bucket + "/" + key) + "</Location><Bucket>" + xml_escape(bucket) +
                    "</Bucket><Key>" + xml_escape(key) + "</Key><ETag>" + xml_escape(meta.etag) +
                    "</ETag></CompleteMultipartUploadResult>",
                "application/xml");
        } else if (method == "DELETE" && has_upload_id) {
            store_.abort_upload(upload_id, bucket, key);
            res.status = 204;
        } else if (method == "DELETE") {
            // The result is not used: as in S3, deleting a key that is not there answers 204 too.
            store_.remove(bucket, key);
            res.status = 204;
        } else if (method == "GET" || method == "HEAD") {
            // HEAD runs the same path, so its headers match those of GET; the library leaves the
            // body out.
            ObjectMeta meta;
            auto data = store_.get(bucket, key, meta);
            if (!data) throw S3Error(404, "NoSuchKey", "The specified key does not exist.");
            // The library cuts the ranges out of the provider's bytes; the status says so.
            res.status = req.ranges.empty() ? 200 : 206;
            res.set_header("ETag", meta.etag);
            res.set_header("Last-Modified", http_date(meta.modified));
            res.set_header("Accept-Ranges", "bytes");
            if (!meta.content_encoding.empty())
                res.set_header("Content-Encoding", meta.content_encoding);
            for (const auto& [name, value] : meta.user)
                res.set_header(std::string(kUserMetaPrefix) + name, value);
            std::string type =
                meta.content_type.empty() ? "binary/octet-stream" : meta.content_type;
            // A content provider keeps the library from compressing the stored bytes again.
            auto shared = std::make_shared<std::string>(std::move(*data));
            if (truncate >= 0) extra["truncated_after"] = truncate;
            // The library calls the provider after serve() has returned, so the lambda shares
            // ownership of the bytes. It may ask for them in several pieces.
            res.set_content_provider(
                shared->size(), type,
                [shared, truncate](size_t offset, size_t length, httplib::DataSink& sink) {
                    // A download cut short: the announced length never arrives.
                    if (truncate >= 0 && offset + length > static_cast<size_t>(truncate)) {
                        // With truncate 100, a piece of 64 bytes at offset 0 goes out whole; the
                        // next, at 64, would reach 128, so 36 bytes are written and false breaks
                        // off the transfer. An object no longer than the limit is sent in full.
                        if (offset < static_cast<size_t>(truncate))
                            sink.write(shared->data() + offset, truncate - offset);
                        return false;
                    }
                    sink.write(shared->data() + offset, length);
                    return true;
                });
        } else {
            throw S3Error(405, "MethodNotAllowed",
                          "The specified method is not allowed against this resource.");
        }
    } catch (const S3Error& e) {
        if (!dropped) {
            res.status = e.status;
            if (!e.region.empty()) res.set_header("x-amz-bucket-region", e.region);
            if (method != "HEAD")
                res.set_content(error_xml(e.code, e.what(), path, e.region), "application/xml");
            extra["error"] = e.code;
        }
    } catch (const std::runtime_error& e) {
        // Object store failures carry the S3 error code as their text.
        std::string code = e.what();
        // A known code brings its status, an unknown one 400. Text with a space is a message and
        // not a code, such as one from a failed file operation, and becomes a 500 that still shows
        // the text as its message. NoSuchUpload gives 404.
        int status = s3_error_status(code);
        if (!status) status = 400;
        if (code.find(' ') != std::string::npos) {
            status = 500;
            code = "InternalError";
        }
        res.status = status;
        if (method != "HEAD") res.set_content(error_xml(code, e.what(), path), "application/xml");
        extra["error"] = code;
    }
    extra["bucket"] = bucket;
    extra["key"] = key;
    // Applies to a refused request as well: the flag is set before authentication, so an error
    // answer is lost too.
    if (lose_answer && !dropped) {
        // Done, but the client never hears so.
        dropped = true;
        extra["answer_lost"] = true;
    }
    if (dropped) extra["dropped"] = true;
    // Written before the connection is dropped, so that dropped requests are recorded as well;
    // their status 0 means that no answer was sent. An empty body is noted as null and not as 0
    // bytes.
    journal_.add("s3", method, path, query,
                 payload_size ? Json{{"bytes", payload_size}} : Json(nullptr),
                 dropped ? 0 : res.status, extra);
    if (dropped) HttpFront::drop_connection();
}

}  // namespace kelvo::sim
