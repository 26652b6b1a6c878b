/*
 * Turns S3 operations into signed HTTP requests, and their replies into values or S3Error. The
 * operations build headers, query and body and pass them to send, which picks region and address,
 * signs, runs the exchange on the caller's session and handles wrong regions and retries; what it
 * returns has a 2xx status. Some operations then check what the status does not prove, such as the
 * body length or a part's ETag. Calls share the map of bucket regions, guarded by a mutex. A
 * multipart upload runs create, then the parts, then complete or abort.
 */
#include "cloud/s3_client.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "cloud/s3_xml.h"
#include "cloud/text_codec.h"
#include "core/wait.h"

namespace kelvo {
namespace {

// Stands in for the message when an answer has no <Message>, as with HEAD, whose errors come
// without a body.
std::string status_text(long status) {
    switch (status) {
        case 301:
            return "Moved Permanently";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 412:
            return "Precondition Failed";
        case 416:
            return "Requested Range Not Satisfiable";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "HTTP status " + std::to_string(status);
    }
}

// Only the service's code and message go into the error: its other elements can carry the
// access key and the request's signing material.
S3Error service_error(const HttpResponse& response, const std::string& operation) {
    // Missing elements fall back to the status: a HEAD answered with 404 gives the code "404" and
    // the message "Not Found".
    const auto code = xml_element(response.body, "Code");
    const auto message = xml_element(response.body, "Message");
    return S3Error(response.status, code.value_or(std::to_string(response.status)),
                   message.value_or(status_text(response.status)), operation);
}

// The bucket's region as an error answer names it: the x-amz-bucket-region header, or the
// <Region> element of a wrong-region error.
std::optional<std::string> bucket_region(const HttpResponse& response) {
    // The header comes first because it also works for HEAD, where there is no body to read a
    // <Region> from.
    if (auto header = response.header("x-amz-bucket-region"); header && !header->empty())
        return header;
    const auto code = xml_element(response.body, "Code");
    if (code && *code == "AuthorizationHeaderMalformed") {
        if (auto region = xml_element(response.body, "Region"); region && !region->empty())
            return region;
    }
    return std::nullopt;
}

// Other error statuses, such as 403, 404 or 412, fail at the first answer, since sending the same
// request again would not change them.
bool retryable(long status) {
    return status == 500 || status == 502 || status == 503 || status == 504;
}

// The authority of an address ("host:port"), and where its path starts.
std::pair<std::string, std::string> split_endpoint(std::string endpoint) {
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    const auto scheme = endpoint.find("://");
    const auto start = scheme == std::string::npos ? 0 : scheme + 3;
    const auto slash = endpoint.find('/', start);
    const std::string host =
        endpoint.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    const std::string path = slash == std::string::npos ? std::string() : endpoint.substr(slash);
    return {host, path};
}

// The headers that set an object's metadata (the same on a PUT and a multipart creation).
std::vector<HttpHeader> meta_headers(const S3ObjectMeta& meta) {
    std::vector<HttpHeader> headers;
    if (meta.content_encoding) headers.push_back({"Content-Encoding", *meta.content_encoding});
    if (meta.content_type) headers.push_back({"Content-Type", *meta.content_type});
    for (const auto& [name, value] : meta.user) headers.push_back({"x-amz-meta-" + name, value});
    return headers;
}

// Decides whether the bucket can be the first label of the host name, which may have at most 63
// characters. Dots are refused as well: a wildcard certificate covers one label, so "my.bucket"
// would fail the host check over TLS. Such buckets go into the path instead.
bool virtual_host_compatible(const std::string& bucket) {
    if (bucket.empty() || bucket.size() > 63) return false;
    for (const char c : bucket)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return bucket.front() != '-' && bucket.back() != '-';
}

}  // namespace

// The base class is built first, so its text is put together from code_ and message_ before the
// members move them away.
S3Error::S3Error(long status_, std::string code_, std::string message_,
                 const std::string& operation)
    : std::runtime_error("An error occurred (" + code_ + ") when calling the " + operation +
                         " operation: " + message_),
      status(status_),
      code(std::move(code_)),
      message(std::move(message_)) {}

bool valid_s3_region(std::string_view region) {
    return !region.empty() && std::all_of(region.begin(), region.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// The check reads key_.region, not the parameter, which has been moved from by then; an empty
// region has already become the default and passes.
S3Client::S3Client(std::string aws_key, std::string aws_secret, std::string aws_region)
    : key_{std::move(aws_key), std::move(aws_secret),
           aws_region.empty() ? kDefaultS3Region : std::move(aws_region)} {
    // The region comes from the server and becomes part of the host name: nothing but a
    // region name may reach it (the value itself is not repeated, it may be anything).
    if (!valid_s3_region(key_.region)) throw std::invalid_argument("invalid S3 region name");
}

std::string S3Client::region_for(const std::string& bucket) const {
    // Returns a copy made under the lock, as send on another thread may be changing the map.
    std::lock_guard lock(bucket_regions_mutex_);
    const auto it = bucket_regions_.find(bucket);
    return it == bucket_regions_.end() ? key_.region : it->second;
}

S3Address S3Client::address(const std::string& bucket, const std::string& key,
                            const std::string& region_in) const {
    // send passes the region it signs for, so that the host name and the signature agree.
    const std::string region = region_in.empty() ? key_.region : region_in;
    const std::string encoded_key = url_encode(key, true);
    S3Address out;
    const char* endpoint = std::getenv("KELVOSYNC_S3_ENDPOINT");
    // An empty variable counts as unset. It is read on each call, so a change takes effect with
    // the next address.
    if (endpoint && *endpoint) {
        std::string base(endpoint);
        while (!base.empty() && base.back() == '/') base.pop_back();
        const auto [host, prefix] = split_endpoint(base);
        out.host = host;
        out.path = prefix + "/" + url_encode(bucket) + "/" + encoded_key;
        out.url = base.substr(0, base.size() - prefix.size()) + out.path;
        return out;
    }
    // Bucket "photos" in eu-west-1 gives the host "photos.s3.eu-west-1.amazonaws.com" and the path
    // "/" + key; "my.bucket" gives "s3.eu-west-1.amazonaws.com" and "/my.bucket/" + key.
    if (virtual_host_compatible(bucket)) {
        out.host = bucket + ".s3." + region + ".amazonaws.com";
        out.path = "/" + encoded_key;
    } else {
        out.host = "s3." + region + ".amazonaws.com";
        out.path = "/" + url_encode(bucket) + "/" + encoded_key;
    }
    out.url = "https://" + out.host + out.path;
    return out;
}

// Each pass of the loop builds and signs a new request. A 2xx answer returns, a wrong region leads
// to one more pass at once, a transport failure or retryable status leads to a pause and another
// pass, and the rest throws. The body is a view that must stay valid until the last attempt.
HttpResponse S3Client::send(HttpSession& session, const std::string& operation,
                            const std::string& method, const std::string& bucket,
                            const std::string& key, const Query& query,
                            std::vector<HttpHeader> headers, std::optional<std::string_view> body,
                            const HttpSession::AbortCheck& abort,
                            const S3SendLimits& limits) const {
    // A copy, so that the region can change for this call while key_ stays as it is.
    SigV4Key signing = key_;
    signing.region = region_for(bucket);
    S3Address where = address(bucket, key, signing.region);
    const std::string canonical_query = sigv4_canonical_query(query);
    // Hashed once, as the body is the same for each attempt; no body is hashed like an empty one.
    const std::string payload_hash = sha256_hex(body.value_or(std::string_view{}));
    bool redirected = false;

    for (int attempt = 1;; ++attempt) {
        // Taken anew for each attempt: the date is part of the signature, and S3 turns down
        // requests whose time is too far from its own.
        const std::string date = amz_date(std::chrono::system_clock::now());
        SigV4Input input;
        input.method = method;
        input.canonical_uri = where.path;
        input.query = query;
        // Copied, not moved, because a later attempt needs the caller's headers again.
        input.headers = headers;
        input.headers.push_back({"Host", where.host});
        input.headers.push_back({"x-amz-date", date});
        input.headers.push_back({"x-amz-content-sha256", payload_hash});
        input.payload_sha256 = payload_hash;
        const SigV4Signature signature = sigv4_sign(input, signing, date);

        HttpRequest request;
        request.method = method;
        request.url = where.url + (canonical_query.empty() ? "" : "?" + canonical_query);
        // The headers that were signed are the ones sent, Host and date included, so they move
        // over after sigv4_sign has read them. Authorization holds the signature and can only be
        // added afterwards.
        request.headers = std::move(input.headers);
        request.headers.push_back({"Authorization", signature.authorization});
        request.body = body;
        // The deadline is not set, so default_deadline derives it from this timeout and the body
        // size.
        request.timeout = limits.timeout;
        request.stoppable = limits.stoppable;
        request.max_body = limits.max_body;

        try {
            HttpResponse response = session.perform(request, abort);
            if (response.status >= 200 && response.status <= 299) return response;
            // The bucket lives in another region: S3 names it (a 301 from a regional
            // endpoint, a 400 AuthorizationHeaderMalformed from the right one). Sign again
            // for that region once; it does not count as an attempt.
            const std::optional<std::string> named = bucket_region(response);
            // The flag and the comparison keep two endpoints that name each other's region from
            // sending the request back and forth without end.
            if (!redirected && named && *named != signing.region &&
                (response.status == 301 || response.status == 400)) {
                redirected = true;
                signing.region = *named;
                where = address(bucket, key, signing.region);
                {
                    // Remembered for the client's later requests, which then start with the right
                    // region. The lock covers just the map, not the exchange that follows.
                    std::lock_guard lock(bucket_regions_mutex_);
                    bucket_regions_[bucket] = *named;
                }
                // Cancels the ++attempt that continue runs: a wrong region at attempt 1 is
                // followed by attempt 1 again, without a pause.
                --attempt;
                continue;
            }
            // The S3Error leaves the try block untouched, as the handler below takes
            // HttpTransportError only.
            if (!retryable(response.status) || attempt >= limits.attempts)
                throw service_error(response, operation);
        } catch (const HttpTransportError&) {
            // An abort also arrives as HttpTransportError; asking the check again keeps it from
            // being retried like a lost connection.
            if (attempt >= limits.attempts || (abort && abort())) throw;
        }
        // The pause doubles: 0.2 s after attempt 1 and 0.4 s after attempt 2. With three attempts
        // the third one returns or throws.
        if (limits.stoppable)
            sleep_seconds(0.1 * (1 << attempt));
        else
            sleep_unchecked(0.1 * (1 << attempt));
    }
}

void S3Client::put_object(HttpSession& session, const std::string& bucket, const std::string& key,
                          std::string_view body, const S3ObjectMeta& meta, S3Write write) const {
    std::vector<HttpHeader> headers = meta_headers(meta);
    // When the key is taken, the 412 is not retryable and reaches the caller as S3Error with that
    // status.
    if (write == S3Write::only_if_absent) headers.push_back({"If-None-Match", "*"});
    send(session, "PutObject", "PUT", bucket, key, {}, std::move(headers), body);
}

std::string S3Client::get_object(HttpSession& session, const std::string& bucket,
                                 const std::string& key,
                                 std::optional<std::pair<std::uint64_t, std::uint64_t>> range,
                                 const HttpSession::AbortCheck& abort, std::size_t max_size) const {
    std::vector<HttpHeader> headers;
    S3SendLimits limits;
    // Without a range this is the only bound on the body; a range narrows it below.
    limits.max_body = max_size;
    // Both ends are inclusive: {0, 99} asks for "bytes=0-99", which is 100 bytes, and max_body
    // becomes 100 if max_size is at least that. Otherwise max_size stays the bound.
    if (range) {
        headers.push_back({"Range", "bytes=" + std::to_string(range->first) + "-" +
                                        std::to_string(range->second)});
        // A range answer holds the range and nothing more.
        if (range->second >= range->first && range->second - range->first < max_size)
            limits.max_body = static_cast<std::size_t>(range->second - range->first + 1);
    }
    HttpResponse response = send(session, "GetObject", "GET", bucket, key, {}, std::move(headers),
                                 std::nullopt, abort, limits);
    if (range) {
        const std::uint64_t expected = range->second - range->first + 1;
        // A partial answer must say which bytes it holds (some servers send it with 200).
        const std::string wanted =
            "bytes " + std::to_string(range->first) + "-" + std::to_string(range->second) + "/";
        // The label must start with the wanted range, and the "/" ends the comparison: "bytes
        // 0-9/" does not match "bytes 0-99/500". A server that ignores the range and sends the
        // whole object with an unlabelled 200 is thereby refused, even if the size happens to fit.
        const bool labelled = response.header("Content-Range").value_or("").rfind(wanted, 0) == 0;
        if ((response.status != 206 && !labelled) || response.body.size() != expected)
            throw S3Error(response.status, "IncompleteBody",
                          "Expected " + std::to_string(expected) + " bytes of range, got " +
                              std::to_string(response.body.size()),
                          "GetObject");
    } else if (const auto length = response.header("Content-Length");
               length && std::strtoull(length->c_str(), nullptr, 10) != response.body.size()) {
        // Compares the announced length with what was received. An answer without Content-Length
        // gives nothing to compare and passes.
        throw S3Error(response.status, "IncompleteBody", "Object body shorter than announced",
                      "GetObject");
    }
    return std::move(response.body);
}

S3ObjectInfo S3Client::head_object(HttpSession& session, const std::string& bucket,
                                   const std::string& key) const {
    const HttpResponse response =
        send(session, "HeadObject", "HEAD", bucket, key, {}, {}, std::nullopt);
    S3ObjectInfo info;
    const auto length = response.header("Content-Length");
    // For HEAD this header is the object's size, although no body follows. Without it a size of 0
    // would look like an empty object, so the reply is refused.
    if (!length)
        throw S3Error(response.status, "InvalidResponse", "No object size in the reply",
                      "HeadObject");
    info.size = std::strtoull(length->c_str(), nullptr, 10);
    info.etag = response.header("ETag").value_or("");
    info.content_encoding = response.header("Content-Encoding");
    info.content_type = response.header("Content-Type");
    constexpr std::string_view kUserPrefix = "x-amz-meta-";
    for (const HttpHeader& header : response.headers) {
        // Header names may come in any case, so they are lowered before the comparison:
        // "X-Amz-Meta-Mtime" is stored as "mtime". A bare prefix with no name behind it is passed
        // over.
        std::string name = header.name;
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (name.size() > kUserPrefix.size() && name.starts_with(kUserPrefix))
            info.user[name.substr(kUserPrefix.size())] = header.value;
    }
    return info;
}

std::string S3Client::create_multipart_upload(HttpSession& session, const std::string& bucket,
                                              const std::string& key,
                                              const S3ObjectMeta& meta) const {
    std::vector<HttpHeader> headers = meta_headers(meta);
    const HttpResponse response = send(session, "CreateMultipartUpload", "POST", bucket, key,
                                       {{"uploads", ""}}, std::move(headers), std::string_view{});
    // From here on the upload is open at the service, and the returned id is the only handle the
    // caller has to complete or abort it.
    const auto upload_id = xml_element(response.body, "UploadId");
    if (!upload_id || upload_id->empty())
        throw S3Error(response.status, "InvalidResponse", "No UploadId in the reply",
                      "CreateMultipartUpload");
    return *upload_id;
}

std::string S3Client::upload_part(HttpSession& session, const std::string& bucket,
                                  const std::string& key, const std::string& upload_id,
                                  int part_number, std::string_view body,
                                  const HttpSession::AbortCheck& abort) const {
    const HttpResponse response = send(
        session, "UploadPart", "PUT", bucket, key,
        {{"partNumber", std::to_string(part_number)}, {"uploadId", upload_id}}, {}, body, abort);
    // The caller must keep this value: complete_multipart_upload has to name each part with its
    // ETag.
    auto etag = response.header("ETag");
    if (!etag || etag->empty())
        throw S3Error(response.status, "InvalidResponse", "No ETag for the part", "UploadPart");
    return *etag;
}

void S3Client::complete_multipart_upload(HttpSession& session, const std::string& bucket,
                                         const std::string& key, const std::string& upload_id,
                                         const std::vector<std::string>& etags,
                                         S3Write write) const {
    std::string xml = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
    // The position gives the part number: etags[0] is part 1, etags[1] is part 2. The list must
    // therefore be in the order of the numbers used in upload_part, without gaps.
    for (std::size_t i = 0; i < etags.size(); ++i)
        xml += "<Part><ETag>" + etags[i] + "</ETag><PartNumber>" + std::to_string(i + 1) +
               "</PartNumber></Part>";
    xml += "</CompleteMultipartUpload>";
    std::vector<HttpHeader> headers{{"Content-Type", "application/xml"}};
    if (write == S3Write::only_if_absent) headers.push_back({"If-None-Match", "*"});
    // xml is only viewed by the request, and as a local it outlives the retries inside send.
    const HttpResponse response = send(session, "CompleteMultipartUpload", "POST", bucket, key,
                                       {{"uploadId", upload_id}}, std::move(headers), xml);
    // The service may report a failure inside a 200 answer.
    if (response.body.find("<Error>") != std::string::npos)
        throw service_error(response, "CompleteMultipartUpload");
}

void S3Client::abort_multipart_upload(HttpSession& session, const std::string& bucket,
                                      const std::string& key, const std::string& upload_id) const {
    // kAbortLimits allows 5 s per wait and two attempts, with a 0.2 s pause between them. A
    // failure of the last one throws, like any other operation.
    send(session, "AbortMultipartUpload", "DELETE", bucket, key, {{"uploadId", upload_id}}, {},
         std::nullopt, {}, kAbortLimits);
}

}  // namespace kelvo
