#pragma once
// The single-request S3 backend: one request carries the whole object, signed for the region
// the stats server issued with the credentials (the default one when none is given).
#include <functional>
#include <sstream>
#include <string>
#include <string_view>

#include "cloud/s3_client.h"
#include "core/logger.h"

namespace kelvo {

struct S3UploadBytesArgs {
    std::string bucket_name;
    std::string aws_key;
    std::string aws_secret;
    std::string key_name;
    std::string_view bytes_buff;
    std::string aws_region = kDefaultS3Region;
    std::function<void()> start_callback;
    std::function<void(double)> progress_callback;
    const Logger* logger = nullptr;
    std::string content_encoding = "zlib";
    std::string content_type = "json";
};

struct S3DownloadBytesArgs {
    std::string bucket_name;
    std::string aws_key;
    std::string aws_secret;
    std::string key_name;
    std::string aws_region = kDefaultS3Region;
    std::function<void()> start_callback;
    std::function<void(double)> progress_callback;
};

void s3upload_bytes(const S3UploadBytesArgs& args);
std::istringstream s3download_bytes(const S3DownloadBytesArgs& args);

}  // namespace kelvo
