/*
 * Keeps objects and unfinished multipart uploads as plain files under one root folder. An object
 * is a pair of files, a .data body and a .json description, named by the hash of its key inside
 * its bucket's folder; the .json file decides whether the object exists. Uploads collect numbered
 * part files under .uploads until they are joined and stored through the same put path as ordinary
 * objects, or dropped. The public operations lock mutex_ around their file access, while the path
 * and loading helpers leave locking to their callers. Refused requests are thrown as runtime_error
 * with an S3 error code as text.
 */
#include "object_store.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <stdexcept>

#include "core/file_system.h"
#include "http_util.h"
#include "sigv4.h"

namespace fs = std::filesystem;

namespace kelvo::sim {
namespace {

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

Json ObjectMeta::to_json() const {
    return Json{{"bucket", bucket},
                {"key", key},
                {"size", size},
                {"content_type", content_type},
                {"content_encoding", content_encoding},
                {"etag", etag},
                {"modified", modified},
                {"user", user}};
}

// Writes a sibling temporary file and renames it over the target, so a reader sees the old or the
// new content and not a half-written file. Missing parent folders are created, which create_upload
// relies on for its new folder.
void write_file_atomic(const fs::path& path, const std::string& data) {
    fs::create_directories(path.parent_path());
    fs::path tmp = path;
    // The process id keeps two processes from sharing a temporary name. Being appended last, it
    // also changes the extension: "x.json.tmp4321" has extension ".tmp4321", so list() passes over
    // leftovers.
    tmp += ".tmp" + std::to_string(::getpid());
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        // Throwing before the rename leaves any earlier content of path untouched.
        if (!out) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, path);
}

// An empty file gives an empty string, while nullopt means that the read failed.
std::optional<std::string> read_file(const fs::path& path) {
    std::string content;
    if (kelvo::file_system().read(path, content)) return std::nullopt;
    return content;
}

ObjectStore::ObjectStore(fs::path root) : root_(std::move(root)) {
    fs::create_directories(root_);
    fs::create_directories(root_ / ".uploads");
}

// Accepts 3 to 63 characters of lowercase letters, digits, dots and hyphens, with a letter or
// digit at both ends. That rules out ".uploads" as a bucket name, so uploads and buckets can share
// the root.
bool ObjectStore::valid_bucket_name(const std::string& name) {
    if (name.size() < 3 || name.size() > 63) return false;
    auto plain = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!plain(name.front()) || !plain(name.back())) return false;
    return std::all_of(name.begin(), name.end(),
                       [&](char c) { return plain(c) || c == '.' || c == '-'; });
}

void ObjectStore::create_bucket(const std::string& bucket) {
    if (!valid_bucket_name(bucket)) throw std::runtime_error("InvalidBucketName");
    std::lock_guard lock(mutex_);
    fs::create_directories(root_ / bucket);
}

bool ObjectStore::bucket_exists(const std::string& bucket) const {
    if (!valid_bucket_name(bucket)) return false;
    std::lock_guard lock(mutex_);
    return fs::is_directory(root_ / bucket);
}

// Hashing turns a key of any length, with slashes or dots in it, into one flat file name of 64 hex
// digits. The name cannot be turned back into the key, so the key is also kept in the .json file.
fs::path ObjectStore::object_path(const std::string& bucket, const std::string& key) const {
    return root_ / bucket / sigv4::sha256_hex(key);
}

ObjectMeta ObjectStore::put(const std::string& bucket, const std::string& key,
                            const std::string& data, const std::string& content_type,
                            const std::string& content_encoding, const UserMeta& user,
                            WriteRule rule) {
    ObjectMeta meta;
    meta.bucket = bucket;
    meta.key = key;
    meta.content_type = content_type;
    meta.content_encoding = content_encoding;
    // The ETag is the MD5 of the body in hex, with the double quotes as part of the stored value.
    meta.etag = "\"" + hex_encode(sigv4::md5_raw(data)) + "\"";
    meta.size = data.size();
    meta.modified = now_seconds();
    meta.user = user;
    std::lock_guard lock(mutex_);
    fs::path base = object_path(bucket, key);
    // The test and both writes happen under one lock, so two threads using only_if_absent on the
    // same key cannot both succeed.
    if (rule == WriteRule::only_if_absent && fs::exists(fs::path(base.string() + ".json")))
        throw std::runtime_error("PreconditionFailed");
    // The body is written before the description, so a new object becomes visible only once its
    // data is in place.
    write_file_atomic(fs::path(base.string() + ".data"), data);
    write_file_atomic(fs::path(base.string() + ".json"), meta.to_json().dump());
    return meta;
}

// Only bucket and key are required; the other fields fall back to empty or zero. A missing,
// damaged or mistyped description gives nullopt, so callers treat the object as absent.
static std::optional<ObjectMeta> load_meta(const fs::path& file) {
    auto text = read_file(file);
    if (!text) return std::nullopt;
    try {
        Json j = Json::parse(*text);
        ObjectMeta m;
        m.bucket = j.at("bucket");
        m.key = j.at("key");
        m.content_type = j.value("content_type", "");
        m.content_encoding = j.value("content_encoding", "");
        m.etag = j.value("etag", "");
        m.size = j.value("size", size_t{0});
        m.modified = j.value("modified", 0.0);
        if (j.contains("user") && j["user"].is_object()) m.user = j["user"].get<UserMeta>();
        return m;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<ObjectMeta> ObjectStore::head(const std::string& bucket,
                                            const std::string& key) const {
    std::lock_guard lock(mutex_);
    return load_meta(fs::path(object_path(bucket, key).string() + ".json"));
}

// Needs both files to be readable. The caller's meta is assigned only on success and keeps its old
// value when nullopt is returned.
std::optional<std::string> ObjectStore::get(const std::string& bucket, const std::string& key,
                                            ObjectMeta& meta) const {
    std::lock_guard lock(mutex_);
    fs::path base = object_path(bucket, key);
    auto m = load_meta(fs::path(base.string() + ".json"));
    if (!m) return std::nullopt;
    auto data = read_file(fs::path(base.string() + ".data"));
    if (!data) return std::nullopt;
    meta = *m;
    return data;
}

bool ObjectStore::remove(const std::string& bucket, const std::string& key) {
    std::lock_guard lock(mutex_);
    fs::path base = object_path(bucket, key);
    std::error_code ec;
    // The result reflects the .json file alone, matching how head() and get() decide existence.
    // Using an error code makes removal of an absent object return false instead of throwing.
    bool existed = fs::remove(fs::path(base.string() + ".json"), ec);
    fs::remove(fs::path(base.string() + ".data"), ec);
    return existed;
}

// An empty bucket name lists all buckets, and an empty prefix matches every key.
std::vector<ObjectMeta> ObjectStore::list(const std::string& bucket,
                                          const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    std::vector<ObjectMeta> out;
    std::error_code ec;
    for (const auto& dir : fs::directory_iterator(root_, ec)) {
        // Folders starting with a dot, such as .uploads, hold no objects.
        if (!dir.is_directory() || dir.path().filename().string().front() == '.') continue;
        if (!bucket.empty() && dir.path().filename() != bucket) continue;
        for (const auto& file : fs::directory_iterator(dir.path(), ec)) {
            if (file.path().extension() != ".json") continue;
            auto m = load_meta(file.path());
            // rfind with position 0 can match only at the start, so this is a prefix test: "logs/"
            // matches "logs/a" but not "old/logs/a".
            if (m && m->key.rfind(prefix, 0) == 0) out.push_back(*m);
        }
    }
    // Files come back in no particular order and under hashed names, so the result is sorted by
    // bucket and then by key to be stable.
    std::sort(out.begin(), out.end(), [](const ObjectMeta& a, const ObjectMeta& b) {
        return a.bucket != b.bucket ? a.bucket < b.bucket : a.key < b.key;
    });
    return out;
}

fs::path ObjectStore::upload_dir(const std::string& upload_id) const {
    // Upload ids are ours: digits and letters only, checked before use.
    return root_ / ".uploads" / upload_id;
}

std::string ObjectStore::create_upload(const std::string& bucket, const std::string& key,
                                       const std::string& content_type,
                                       const std::string& content_encoding, const UserMeta& user) {
    std::lock_guard lock(mutex_);
    // Process id and counter keep ids distinct within a run, and the hash adds 16 hex digits.
    // Process 4321 with counter 7 gives "up4321x7x" plus those digits: 25 letters and digits,
    // which passes the check in read_upload.
    std::string id =
        "up" + std::to_string(::getpid()) + "x" + std::to_string(next_upload_++) + "x" +
        sigv4::sha256_hex(bucket + "/" + key + std::to_string(now_seconds())).substr(0, 16);
    Json info{{"bucket", bucket},
              {"key", key},
              {"content_type", content_type},
              {"content_encoding", content_encoding},
              {"user", user}};
    write_file_atomic(upload_dir(id) / "upload.json", info.dump());
    return id;
}

// Takes no lock itself; callers hold mutex_. An id of the wrong form, an unknown id and an id
// belonging to another bucket or key all give the same NoSuchUpload.
Json ObjectStore::read_upload(const std::string& upload_id, const std::string& bucket,
                              const std::string& key) const {
    // This check has to precede upload_dir, because the id becomes part of a path. Slashes and
    // dots are refused here.
    bool valid = !upload_id.empty() && upload_id.size() <= 100 &&
                 std::all_of(upload_id.begin(), upload_id.end(), [](char c) {
                     return std::isalnum(static_cast<unsigned char>(c)) != 0;
                 });
    if (!valid) throw std::runtime_error("NoSuchUpload");
    auto text = read_file(upload_dir(upload_id) / "upload.json");
    if (!text) throw std::runtime_error("NoSuchUpload");
    Json info = Json::parse(*text);
    if (info["bucket"] != bucket || info["key"] != key) throw std::runtime_error("NoSuchUpload");
    return info;
}

std::string ObjectStore::put_part(const std::string& upload_id, const std::string& bucket,
                                  const std::string& key, int number, const std::string& data) {
    if (number < 1 || number > 10000) throw std::runtime_error("InvalidArgument");
    std::lock_guard lock(mutex_);
    // Called for its exceptions only: it stops a part from being stored under an upload that does
    // not exist or belongs to another object.
    read_upload(upload_id, bucket, key);
    std::string etag = "\"" + hex_encode(sigv4::md5_raw(data)) + "\"";
    // Sending the same part number again replaces the earlier part.
    write_file_atomic(upload_dir(upload_id) / (std::to_string(number) + ".part"), data);
    return etag;
}

// Checks and joins the parts under the lock, stores the result through put(), then corrects the
// ETag and removes the upload folder. If a check or put() throws, the part files remain and the
// upload can be completed again.
ObjectMeta ObjectStore::complete_upload(const std::string& upload_id, const std::string& bucket,
                                        const std::string& key, const std::vector<PartRef>& parts,
                                        WriteRule rule) {
    std::string data;
    std::string md5s;
    Json info;
    {
        std::lock_guard lock(mutex_);
        info = read_upload(upload_id, bucket, key);
        if (parts.empty()) throw std::runtime_error("MalformedXML");
        int previous = 0;
        for (size_t i = 0; i < parts.size(); ++i) {
            const PartRef& p = parts[i];
            // Numbers have to rise strictly but may have gaps: 1, 3, 7 passes, while 3, 3 or 5, 2
            // is refused. Starting from 0 also refuses a part numbered 0.
            if (p.number <= previous) throw std::runtime_error("InvalidPartOrder");
            previous = p.number;
            auto part = read_file(upload_dir(upload_id) / (std::to_string(p.number) + ".part"));
            if (!part) throw std::runtime_error("InvalidPart");
            std::string md5 = sigv4::md5_raw(*part);
            std::string etag = p.etag;
            // Clients may send the ETag with or without quotes; both forms are brought to the
            // quoted one before comparing.
            if (etag.size() < 2 || etag.front() != '"') etag = "\"" + etag + "\"";
            if (etag != "\"" + hex_encode(md5) + "\"") throw std::runtime_error("InvalidPart");
            // The last part may be of any size, so an upload with a single part has no minimum.
            if (i + 1 < parts.size() && part->size() < kMinPartSize)
                throw std::runtime_error("EntityTooSmall");
            data += *part;
            // Collects the raw 16-byte digests, not their hex text, since the final ETag is
            // computed over those bytes.
            md5s += md5;
        }
    }
    const Json user = info.value("user", Json::object());
    // put() locks mutex_ itself, which is why the block above has already released it.
    ObjectMeta meta =
        put(bucket, key, data, info.value("content_type", ""), info.value("content_encoding", ""),
            user.is_object() ? user.get<UserMeta>() : UserMeta{}, rule);
    // A multipart ETag is the MD5 of the joined part digests followed by the part count, so three
    // parts end in "-3". It replaces the whole-body MD5 set by put(), and the description is
    // written again below to keep it.
    meta.etag = "\"" + hex_encode(sigv4::md5_raw(md5s)) + "-" + std::to_string(parts.size()) + "\"";
    {
        std::lock_guard lock(mutex_);
        write_file_atomic(fs::path(object_path(bucket, key).string() + ".json"),
                          meta.to_json().dump());
        std::error_code ec;
        fs::remove_all(upload_dir(upload_id), ec);
    }
    return meta;
}

void ObjectStore::abort_upload(const std::string& upload_id, const std::string& bucket,
                               const std::string& key) {
    std::lock_guard lock(mutex_);
    // Throws before anything is deleted if the upload is not the one for this bucket and key.
    read_upload(upload_id, bucket, key);
    std::error_code ec;
    fs::remove_all(upload_dir(upload_id), ec);
}

// Entries without a readable description are skipped, so one damaged upload does not hide the
// rest.
Json ObjectStore::open_uploads() const {
    std::lock_guard lock(mutex_);
    Json out = Json::array();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root_ / ".uploads", ec)) {
        const auto text = read_file(entry.path() / "upload.json");
        if (!text) continue;
        // With exceptions turned off, bad JSON yields a discarded value, which the is_object test
        // rejects.
        const Json info = Json::parse(*text, nullptr, false);
        if (!info.is_object()) continue;
        // Counts stored part files, so a part that was sent twice counts once and upload.json is
        // not included.
        long parts = 0;
        for (const auto& file : fs::directory_iterator(entry.path(), ec))
            if (file.path().extension() == ".part") ++parts;
        out.push_back({{"upload_id", entry.path().filename().string()},
                       {"bucket", info.value("bucket", "")},
                       {"key", info.value("key", "")},
                       {"parts", parts}});
    }
    return out;
}

}  // namespace kelvo::sim
