#pragma once
// The managed-transfer S3 backend: objects from the multipart threshold on go up as multipart
// uploads and come down in ranges, spread over up to ten worker threads within one call.
#include <cstddef>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "cloud/s3_client.h"

namespace kelvo {

// One set for the whole process, used for uploads and downloads.
struct TransferConfig {
    std::size_t multipart_threshold = 25600;
    std::size_t multipart_chunksize = 25600;
    int max_concurrency = 10;
    // The largest object a download takes (the program fetches small assistance files): the
    // size a HEAD answer claims is never allocated beyond this.
    std::size_t max_download_size = kDefaultMaxReplyBody;
};
const TransferConfig& transfer_config();

// S3 takes no upload part below 5 MiB except the last.
inline constexpr std::size_t kMinUploadPartSize = 5 * 1024 * 1024;

// A handle bound to key, secret and region that makes managed transfers. It belongs to one
// state machine and is used from its thread only.
class S3Resource {
  public:
    S3Resource(std::string aws_key, std::string aws_secret, std::string aws_region)
        : client_(std::make_shared<S3Client>(std::move(aws_key), std::move(aws_secret),
                                             std::move(aws_region))) {}

    const std::shared_ptr<S3Client>& client() const { return client_; }

  private:
    std::shared_ptr<S3Client> client_;
};

std::shared_ptr<S3Resource> get_s3_resource(const std::string& aws_key,
                                            const std::string& aws_secret,
                                            const std::string& aws_region = kDefaultS3Region);
std::shared_ptr<S3Client> get_s3_client(const std::string& aws_key, const std::string& aws_secret,
                                        const std::string& aws_region = kDefaultS3Region);

struct S3UploadArgs {
    std::string key_name;
    std::string bucket_name;
    std::string_view bytes_buff;
    std::string content_encoding = "zlib";
    std::string content_type = "json";
    std::optional<std::string> aws_key;
    std::optional<std::string> aws_secret;
    std::string aws_region = kDefaultS3Region;
    std::shared_ptr<S3Resource> s3_resource;
    // bytes_buff is already in content_encoding's form (compressed while it was written).
    bool already_encoded = false;
    // With a digest, the upload never replaces an object: the object carries the digest in
    // its metadata (kS3DigestMetadata), and a key already taken counts as this upload when
    // the object there carries the same digest (an earlier send of it landed), and raises
    // S3KeyTaken otherwise.
    std::optional<std::string> exclusive_digest;
};

// The metadata name of an exclusive upload's digest (x-amz-meta-kelvo-digest).
inline constexpr const char* kS3DigestMetadata = "kelvo-digest";

// The key holds another object than the one an exclusive upload was sending.
struct S3KeyTaken : S3Error {
    explicit S3KeyTaken(const std::string& key)
        : S3Error(412, "PreconditionFailed", "another object is stored under " + key, "PutObject") {
    }
};

struct S3DownloadArgs {
    std::string bucket_name;
    std::string key_name;
    std::optional<std::string> aws_key;
    std::optional<std::string> aws_secret;
    std::string aws_region = kDefaultS3Region;
    std::shared_ptr<S3Resource> s3_resource;
};

// Raised when neither a resource handle nor key and secret are given.
struct MissingS3Resource : std::runtime_error {
    MissingS3Resource() : std::runtime_error("missing s3 resource") {}
};

// Stores bytes_buff, encoded, as the object; errors of the service raise S3Error.
void s3upload(const S3UploadArgs& args);

// The object's bytes as stored, in a stream positioned at its start. A missing object raises
// S3Error.
std::istringstream s3download(const S3DownloadArgs& args);

// The transfers themselves, for a client at hand.
// write applies to the object as a whole (the PUT, or the completion of a multipart upload).
void managed_upload(const S3Client& client, const std::string& bucket, const std::string& key,
                    std::string_view bytes, const S3ObjectMeta& meta, const TransferConfig& config,
                    S3Write write = S3Write::replace);
std::string managed_download(const S3Client& client, const std::string& bucket,
                             const std::string& key, const TransferConfig& config);

}  // namespace kelvo
