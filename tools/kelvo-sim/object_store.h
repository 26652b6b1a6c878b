#pragma once
// The S3 endpoint's storage: objects and their Content-Type and Content-Encoding kept on
// disk under a root folder, and multipart uploads in progress. File names are hashes of the
// keys, so no key can reach outside the root.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace kelvo::sim {

struct ObjectMeta {
    std::string bucket;
    std::string key;
    std::string content_type;
    std::string content_encoding;
    std::string etag;  // with quotes, as S3 sends it
    size_t size = 0;
    double modified = 0.0;                    // UTC seconds
    std::map<std::string, std::string> user;  // x-amz-meta-<name>, names in lower case
    Json to_json() const;
};

using UserMeta = std::map<std::string, std::string>;

// Whether a write may replace the object under its key (If-None-Match: *).
enum class WriteRule { replace, only_if_absent };

struct PartRef {
    int number;
    std::string etag;
};

class ObjectStore {
  public:
    explicit ObjectStore(std::filesystem::path root);

    static bool valid_bucket_name(const std::string& name);
    void create_bucket(const std::string& bucket);
    bool bucket_exists(const std::string& bucket) const;

    // only_if_absent: a key already taken throws std::runtime_error("PreconditionFailed"),
    // decided under the same lock as the write.
    ObjectMeta put(const std::string& bucket, const std::string& key, const std::string& data,
                   const std::string& content_type, const std::string& content_encoding,
                   const UserMeta& user = {}, WriteRule rule = WriteRule::replace);
    std::optional<ObjectMeta> head(const std::string& bucket, const std::string& key) const;
    std::optional<std::string> get(const std::string& bucket, const std::string& key,
                                   ObjectMeta& meta) const;
    bool remove(const std::string& bucket, const std::string& key);
    std::vector<ObjectMeta> list(const std::string& bucket = {},
                                 const std::string& prefix = {}) const;

    // Multipart uploads. Failures throw std::runtime_error with the S3 error code as text.
    std::string create_upload(const std::string& bucket, const std::string& key,
                              const std::string& content_type, const std::string& content_encoding,
                              const UserMeta& user = {});
    std::string put_part(const std::string& upload_id, const std::string& bucket,
                         const std::string& key, int number, const std::string& data);
    ObjectMeta complete_upload(const std::string& upload_id, const std::string& bucket,
                               const std::string& key, const std::vector<PartRef>& parts,
                               WriteRule rule = WriteRule::replace);
    void abort_upload(const std::string& upload_id, const std::string& bucket,
                      const std::string& key);
    // The uploads begun and neither completed nor aborted: upload_id, bucket, key, and the
    // number of parts stored so far.
    Json open_uploads() const;

    static constexpr size_t kMinPartSize = 5 * 1024 * 1024;

  private:
    std::filesystem::path object_path(const std::string& bucket, const std::string& key) const;
    std::filesystem::path upload_dir(const std::string& upload_id) const;
    Json read_upload(const std::string& upload_id, const std::string& bucket,
                     const std::string& key) const;

    std::filesystem::path root_;
    mutable std::mutex mutex_;
    long next_upload_ = 1;
};

// Writes a file atomically (temporary file, then rename).
void write_file_atomic(const std::filesystem::path& path, const std::string& data);
std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace kelvo::sim
