#pragma once
// The S3 operations the transfers are made of, each one signed request (AWS Signature V4).
// Addresses: KELVOSYNC_S3_ENDPOINT when set (path style: endpoint/bucket/key), otherwise the
// regional Amazon S3 endpoint over HTTPS.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/http_session.h"
#include "cloud/sigv4.h"

namespace kelvo {

inline constexpr const char* kDefaultS3Region = "us-west-2";

// An error answer of the service, with its code and message ("NoSuchKey", "The specified key
// does not exist."). HEAD answers carry no text: their code is the status number.
struct S3Error : std::runtime_error {
    S3Error(long status, std::string code, std::string message, const std::string& operation);
    long status;
    std::string code;
    std::string message;
};

// The object's metadata set on upload; none leaves the header out. user: the object's own
// metadata (sent as x-amz-meta-<name>; names in lower case).
struct S3ObjectMeta {
    std::optional<std::string> content_encoding;
    std::optional<std::string> content_type;
    std::map<std::string, std::string> user{};
};

struct S3ObjectInfo {
    std::uint64_t size = 0;
    std::string etag;
    std::optional<std::string> content_encoding;
    std::optional<std::string> content_type;
    std::map<std::string, std::string> user;  // x-amz-meta-<name>, names in lower case
};

// Whether a write may replace an object stored under its key. only_if_absent sends
// "If-None-Match: *": the service answers 412 Precondition Failed when the key is taken.
enum class S3Write { replace, only_if_absent };

// Where a request for bucket/key goes.
struct S3Address {
    std::string url;   // full address without the query
    std::string host;  // the Host header
    std::string path;  // the encoded path, as signed
};

// The bounds of one signed exchange: its time limit (seconds, for connecting and for each
// wait), how often a transport failure or a 5xx answer is tried, and whether a stop request
// of the calling thread ends it.
struct S3SendLimits {
    double timeout = 60.0;
    int attempts = 3;
    bool stoppable = true;
    // The largest answer body taken.
    std::size_t max_body = kDefaultMaxReplyBody;
};

// A region name as S3 spells them ("eu-central-1"): lower-case letters, digits and '-'.
bool valid_s3_region(std::string_view region);

class S3Client {
  public:
    // An empty region is the default one; a region that is no region name raises
    // std::invalid_argument.
    S3Client(std::string aws_key, std::string aws_secret, std::string aws_region);

    const std::string& region() const { return key_.region; }

    // The endpoint override is read per request, so a test may set it at any time. Without a
    // region the client's own (or the one the service named for the bucket) is used.
    S3Address address(const std::string& bucket, const std::string& key,
                      const std::string& region = {}) const;

    void put_object(HttpSession& session, const std::string& bucket, const std::string& key,
                    std::string_view body, const S3ObjectMeta& meta,
                    S3Write write = S3Write::replace) const;
    // range: first and last byte (inclusive). The bytes come back as stored. An object (or
    // range) that sends more than max_size bytes fails as a transport failure.
    std::string get_object(
        HttpSession& session, const std::string& bucket, const std::string& key,
        std::optional<std::pair<std::uint64_t, std::uint64_t>> range = std::nullopt,
        const HttpSession::AbortCheck& abort = {},
        std::size_t max_size = kDefaultMaxReplyBody) const;
    S3ObjectInfo head_object(HttpSession& session, const std::string& bucket,
                             const std::string& key) const;

    std::string create_multipart_upload(HttpSession& session, const std::string& bucket,
                                        const std::string& key, const S3ObjectMeta& meta) const;
    // Returns the part's ETag.
    std::string upload_part(HttpSession& session, const std::string& bucket, const std::string& key,
                            const std::string& upload_id, int part_number, std::string_view body,
                            const HttpSession::AbortCheck& abort = {}) const;
    void complete_multipart_upload(HttpSession& session, const std::string& bucket,
                                   const std::string& key, const std::string& upload_id,
                                   const std::vector<std::string>& etags,
                                   S3Write write = S3Write::replace) const;
    void abort_multipart_upload(HttpSession& session, const std::string& bucket,
                                const std::string& key, const std::string& upload_id) const;

    // Not stoppable and briefly bounded: it is sent after a failure or a stop request, and a
    // stop must not leave the upload open (billed, and invisible to every listing of objects).
    static constexpr S3SendLimits kAbortLimits{5.0, 2, false};

    using Query = std::vector<std::pair<std::string, std::string>>;
    // One signed exchange; a service error raises S3Error. Transport failures and the
    // service's 5xx answers are tried up to limits.attempts times (the client's retry policy).
    HttpResponse send(HttpSession& session, const std::string& operation, const std::string& method,
                      const std::string& bucket, const std::string& key, const Query& query,
                      std::vector<HttpHeader> headers, std::optional<std::string_view> body,
                      const HttpSession::AbortCheck& abort = {},
                      const S3SendLimits& limits = {}) const;

  private:
    // The region a request for `bucket` is signed for: the client's, until the service has
    // named the bucket's own region.
    std::string region_for(const std::string& bucket) const;

    SigV4Key key_;
    // Regions the service named for buckets outside the client's region (as S3 clients
    // commonly do, a request signed for the wrong region is signed again for the right one).
    mutable std::mutex bucket_regions_mutex_;
    mutable std::map<std::string, std::string> bucket_regions_;
};

}  // namespace kelvo
