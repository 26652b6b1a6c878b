/*
 * Sends or fetches a whole object with one request on the caller's thread, using a client and
 * session that live for that one call. Progress is reported just once, as 0.5, before the request.
 */
#include "cloud/s3_single_request.h"

#include "cloud/s3_payload.h"

namespace kelvo {

void s3upload_bytes(const S3UploadBytesArgs& args) {
    // Encoding runs before the callbacks, so a failure in it reaches the caller before any start
    // is reported.
    const S3Payload payload =
        make_s3_payload(args.bytes_buff, args.content_encoding, args.content_type);
    if (args.start_callback) args.start_callback();
    if (args.progress_callback) args.progress_callback(0.5);
    if (args.logger)
        args.logger->info("Uploading bytes:" + std::to_string(args.bytes_buff.size()) +
                          "B gz:" + std::to_string(payload.bytes().size()) + "B");
    const S3Client client(args.aws_key, args.aws_secret, args.aws_region);
    HttpSession session;
    client.put_object(session, args.bucket_name, args.key_name, payload.bytes(), payload.meta);
}

std::istringstream s3download_bytes(const S3DownloadBytesArgs& args) {
    if (args.start_callback) args.start_callback();
    if (args.progress_callback) args.progress_callback(0.5);
    const S3Client client(args.aws_key, args.aws_secret, args.aws_region);
    HttpSession session;
    return std::istringstream(client.get_object(session, args.bucket_name, args.key_name));
}

}  // namespace kelvo
