/*
 * Moves objects between memory and S3, as one request below the multipart threshold and otherwise
 * as numbered pieces handled by a pool of threads. s3upload and s3download pick a client and pass
 * the work to managed_upload and managed_download, which share run_parallel for the pieces.
 * Workers write into result slots sized beforehand, and the calling thread joins them before it
 * reads the results. An exclusive upload adds a digest to the metadata, which later settles
 * whether a key already taken holds the same upload.
 */
#include "cloud/s3_transfer.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "cloud/s3_payload.h"
#include "core/thread.h"

namespace kelvo {
namespace {

// Runs task(i) for i in [0, count) on up to `workers` threads, each with its own HTTP session.
// The first failure stops the others at their next wait; a stop request of the calling
// thread does too, and then raises ThreadStop here.
void run_parallel(
    std::size_t count, int workers,
    const std::function<void(HttpSession&, std::size_t, const HttpSession::AbortCheck&)>& task) {
    // Looked up here because abort also runs on the pool's threads, where the current thread is no
    // longer the caller. It may be null, and then only a failure aborts.
    Thread* const owner = Thread::current();
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr first_error;
    std::mutex error_lock;
    const HttpSession::AbortCheck abort = [&] {
        return failed.load() || (owner && owner->stop_requested());
    };

    auto work = [&] {
        try {
            HttpSession session;
            // Taking an index from the atomic counter gives each task to one worker, with faster
            // workers simply taking more. The abort check comes before every task, so remaining
            // indices are dropped after a failure.
            for (std::size_t i = next++; i < count && !abort(); i = next++) task(session, i, abort);
        } catch (...) {
            // Kept for the calling thread, which rethrows it after every worker has ended.
            std::lock_guard lock(error_lock);
            if (!first_error) first_error = std::current_exception();
            failed = true;
        }
    };
    const std::size_t threads =
        std::min<std::size_t>(count, static_cast<std::size_t>(std::max(workers, 1)));
    std::vector<std::thread> pool;
    pool.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(work);
    for (auto& thread : pool) thread.join();

    // After the joins no lock is needed to read first_error. The stop check goes first because a
    // stop can make tasks break off with errors of their own, which would otherwise hide it.
    ThreadCheckStop();
    if (first_error) std::rethrow_exception(first_error);
}

std::shared_ptr<S3Client> client_for(const std::shared_ptr<S3Resource>& resource,
                                     const std::optional<std::string>& key,
                                     const std::optional<std::string>& secret,
                                     const std::string& region) {
    // A resource handle wins over key and secret, and the region argument is then ignored.
    if (resource) return resource->client();
    if (key && secret) return get_s3_client(*key, *secret, region);
    throw MissingS3Resource();
}

}  // namespace

const TransferConfig& transfer_config() {
    static const TransferConfig config;
    return config;
}

std::shared_ptr<S3Resource> get_s3_resource(const std::string& aws_key,
                                            const std::string& aws_secret,
                                            const std::string& aws_region) {
    return std::make_shared<S3Resource>(aws_key, aws_secret, aws_region);
}

std::shared_ptr<S3Client> get_s3_client(const std::string& aws_key, const std::string& aws_secret,
                                        const std::string& aws_region) {
    return std::make_shared<S3Client>(aws_key, aws_secret, aws_region);
}

void managed_upload(const S3Client& client, const std::string& bucket, const std::string& key,
                    std::string_view bytes, const S3ObjectMeta& meta, const TransferConfig& config,
                    S3Write write) {
    HttpSession session;
    // A size equal to the threshold already goes multipart.
    if (bytes.size() < config.multipart_threshold) {
        client.put_object(session, bucket, key, bytes, meta, write);
        return;
    }
    // With the default config the 5 MiB minimum wins over 25600, so part is 5242880. Rounding up,
    // 12000000 bytes give 3 parts, the last of 1514240 bytes.
    const std::size_t part = std::max(config.multipart_chunksize, kMinUploadPartSize);
    const std::size_t parts = (bytes.size() + part - 1) / part;
    const std::string upload_id = client.create_multipart_upload(session, bucket, key, meta);
    // One slot per part, so workers need no lock and the tags stay in part order however the
    // uploads finish.
    std::vector<std::string> etags(parts);
    try {
        run_parallel(parts, config.max_concurrency,
                     [&](HttpSession& worker, std::size_t i, const HttpSession::AbortCheck& abort) {
                         // substr shortens the last slice to what is left, and part numbers start
                         // at 1 while i starts at 0.
                         const std::string_view slice = bytes.substr(i * part, part);
                         etags[i] = client.upload_part(worker, bucket, key, upload_id,
                                                       static_cast<int>(i + 1), slice, abort);
                     });
        client.complete_multipart_upload(session, bucket, key, upload_id, etags, write);
    } catch (...) {
        // Leave no half-made upload behind (it is billed); the original failure is what counts.
        try {
            client.abort_multipart_upload(session, bucket, key, upload_id);
        } catch (const std::exception&) {
        }
        // The inner handler has finished by now, so this rethrows the original failure, including
        // the 412 that s3upload looks for.
        throw;
    }
}

std::string managed_download(const S3Client& client, const std::string& bucket,
                             const std::string& key, const TransferConfig& config) {
    HttpSession session;
    const S3ObjectInfo info = client.head_object(session, bucket, key);
    if (info.size > config.max_download_size)
        throw S3Error(200, "ObjectTooLarge",
                      "The object's size " + std::to_string(info.size) + " is above the " +
                          std::to_string(config.max_download_size) + " bytes a download takes",
                      "HeadObject");
    if (info.size < config.multipart_threshold) {
        // No more than the size just announced: an answer that goes on is cut off.
        std::string body = client.get_object(session, bucket, key, std::nullopt, {},
                                             static_cast<std::size_t>(info.size));
        if (body.size() != info.size)
            throw S3Error(200, "IncompleteBody", "Object size changed during the download",
                          "GetObject");
        return body;
    }
    // The floor of 1 prevents a division by zero; the 5 MiB minimum applies to uploads alone. For
    // 60000 bytes and a range of 25600 the count below is 3.
    const std::size_t range = std::max<std::size_t>(config.multipart_chunksize, 1);
    const std::size_t ranges = (info.size + range - 1) / range;
    std::string out(info.size, '\0');
    run_parallel(
        ranges, config.max_concurrency,
        [&](HttpSession& worker, std::size_t i, const HttpSession::AbortCheck& abort) {
            const std::uint64_t first = static_cast<std::uint64_t>(i) * range;
            // HTTP ranges include their last byte, hence the minus one: the third range of 60000
            // bytes is 51200 to 59999.
            const std::uint64_t last = std::min<std::uint64_t>(first + range, info.size) - 1;
            const std::string piece =
                client.get_object(worker, bucket, key, std::make_pair(first, last), abort);
            std::copy(piece.begin(), piece.end(), out.begin() + static_cast<std::ptrdiff_t>(first));
        });
    return out;
}

void s3upload(const S3UploadArgs& args) {
    const auto client =
        client_for(args.s3_resource, args.aws_key, args.aws_secret, args.aws_region);
    S3Payload payload = make_s3_payload(args.bytes_buff, args.content_encoding, args.content_type,
                                        args.already_encoded);
    if (!args.exclusive_digest) {
        managed_upload(*client, args.bucket_name, args.key_name, payload.bytes(), payload.meta,
                       transfer_config());
        return;
    }
    payload.meta.user[kS3DigestMetadata] = *args.exclusive_digest;
    try {
        managed_upload(*client, args.bucket_name, args.key_name, payload.bytes(), payload.meta,
                       transfer_config(), S3Write::only_if_absent);
    } catch (const S3Error& e) {
        // Only 412, the refused precondition, can mean a taken key; other errors go up unchanged.
        if (e.status != 412) throw;
        // Taken: by this very upload when an earlier send landed without its answer (a retry,
        // or a run that ended before the answer), else by another upload that must stay.
        HttpSession session;
        const S3ObjectInfo there = client->head_object(session, args.bucket_name, args.key_name);
        const auto digest = there.user.find(kS3DigestMetadata);
        // An object without a digest counts as a foreign one too.
        if (digest == there.user.end() || digest->second != *args.exclusive_digest)
            throw S3KeyTaken(args.key_name);
    }
}

std::istringstream s3download(const S3DownloadArgs& args) {
    const auto client =
        client_for(args.s3_resource, args.aws_key, args.aws_secret, args.aws_region);
    return std::istringstream(
        managed_download(*client, args.bucket_name, args.key_name, transfer_config()));
}

}  // namespace kelvo
