// Uploads one file to S3 with the managed backend and prints the wall time. With "stored" the
// file's bytes go up as they are, marked gzip and JSON (as `aws s3 cp --content-encoding gzip`
// does); with "encode" the file is the plain payload and the upload gzips it first.
// The endpoint comes from KELVOSYNC_S3_ENDPOINT.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "cloud/s3_payload.h"
#include "cloud/s3_transfer.h"

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s stored|encode FILE BUCKET KEY ACCESS_KEY SECRET\n",
                     argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    std::ifstream in(argv[2], std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) return 2;

    const auto start = std::chrono::steady_clock::now();
    try {
        if (mode == "stored") {
            const kelvo::S3Client client(argv[5], argv[6], kelvo::kDefaultS3Region);
            kelvo::managed_upload(client, argv[3], argv[4], bytes,
                                  {.content_encoding = "gzip", .content_type = "application/json"},
                                  kelvo::transfer_config());
        } else {
            kelvo::S3UploadArgs args;
            args.key_name = argv[4];
            args.bucket_name = argv[3];
            args.bytes_buff = bytes;
            args.content_encoding = "gzip";
            args.aws_key = argv[5];
            args.aws_secret = argv[6];
            kelvo::s3upload(args);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "upload failed: %s\n", error.what());
        return 1;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.3f\n", seconds);
    return 0;
}
