#include "core/global_pickle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include "core/sandbox_path.h"

namespace kelvo {
namespace fs = std::filesystem;

namespace {

struct StoreLayout {
    const char* name;
    bool encoded;
};

constexpr StoreLayout kStores[] = {
    {"uploadqueue", false},
    {"fsmupdater", false},
    {"devicedic", false},
    {"firmwaredic", false},
    {"userinfo", true},
    {"apppreferences", true},
    // Acknowledged uploads whose sensor is not erased yet (see UploadLedger).
    {"acknowledgeduploads", false},
};

bool contains_binary(const Json& value) {
    if (value.is_binary()) return true;
    if (value.is_structured())
        for (const auto& member : value)
            if (contains_binary(member)) return true;
    return false;
}

// A non-negative integer reads back as unsigned: an integer is one type whatever its sign.
Json::value_t kind(const Json& value) {
    return value.is_number_integer() ? Json::value_t::number_integer : value.type();
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string errno_text(int error) {
    return std::strerror(error);
}

// Writes content to a new file beside path and renames it over path, so a reader sees either
// the old value or the new one, never a part. The new file is the user's only (0600).
void replace_file(const fs::path& path, const std::string& content, const std::string& name) {
    const auto fail = [&](const std::string& what, int error) {
        throw GlobalPickleError("Global pickle " + name + ": cannot " + what + " " + path.string() +
                                ": " + errno_text(error));
    };
    std::string temp = path.string() + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) fail("create a new file for", errno);
    const auto abandon = [&](const std::string& what, int error) {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        fail(what, error);
    };
    if (fchmod(fd, S_IRUSR | S_IWUSR) != 0) abandon("protect", errno);
    for (std::size_t done = 0; done < content.size();) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) abandon("write", errno);
        done += static_cast<std::size_t>(n);
    }
    if (fsync(fd) != 0) abandon("flush", errno);
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) abandon("close", errno);
    if (std::rename(temp.c_str(), path.c_str()) != 0) abandon("replace", errno);
    // Make the rename itself durable; the value is already in place if this fails.
    const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        ::close(dir);
    }
}

}  // namespace

PickleItem::PickleItem(std::string name, bool encoded, std::optional<fs::path> directory)
    : name_(std::move(name)), encoded_(encoded), directory_(std::move(directory)) {}

fs::path PickleItem::filepath() const {
    const fs::path dir = directory_ ? *directory_ : fs::path(SandboxPath());
    return dir / (name_ + ".pkl");
}

std::string PickleItem::encode(const Json& value) const {
    if (!encoded_) {
        const std::vector<std::uint8_t> bytes = Json::to_cbor(value);
        return std::string(bytes.begin(), bytes.end());
    }
    if (contains_binary(value))
        throw GlobalPickleError("Global pickle " + name_ +
                                " keeps JSON text: byte strings cannot be stored");
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const std::string text = value.dump();
    std::string hex;
    hex.reserve(text.size() * 2);
    for (unsigned char c : text) {
        hex.push_back(kDigits[c >> 4]);
        hex.push_back(kDigits[c & 0x0F]);
    }
    return hex;
}

std::optional<Json> PickleItem::decode(const std::string& content) const {
    Json value;
    if (!encoded_) {
        value = Json::from_cbor(content, /*strict=*/true, /*allow_exceptions=*/false);
    } else {
        if (content.size() % 2 != 0) return std::nullopt;
        std::string text;
        text.reserve(content.size() / 2);
        for (std::size_t i = 0; i < content.size(); i += 2) {
            const int high = hex_digit(content[i]);
            const int low = hex_digit(content[i + 1]);
            if (high < 0 || low < 0) return std::nullopt;
            text.push_back(static_cast<char>(high << 4 | low));
        }
        value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    }
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::optional<Json> PickleItem::read() const {
    fs::path path;
    try {
        path = filepath();
    } catch (const SandboxPathError&) {
        return std::nullopt;  // no data directory: nothing was ever stored
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return decode(content);
}

void PickleItem::write(const Json& value) const {
    const std::string content = encode(value);  // complete before the file is touched
    replace_file(filepath(), content, name_);
}

GlobalPickleClass::GlobalPickleClass(std::optional<fs::path> directory) {
    for (const StoreLayout& store : kStores)
        items_.emplace(store.name,
                       std::make_unique<PickleItem>(store.name, store.encoded, directory));
}

const PickleItem& GlobalPickleClass::item(const std::string& name) const {
    const auto found = items_.find(name);
    if (found == items_.end()) throw GlobalPickleError("Global pickle " + name + " not found!");
    return *found->second;
}

Json GlobalPickleClass::get(const std::string& name, const Json& default_value) const {
    const PickleItem& store = item(name);
    std::optional<Json> stored;
    {
        std::lock_guard<std::mutex> hold(store.lock());
        stored = store.read();
    }
    if (!stored || stored->is_null() || kind(*stored) != kind(default_value)) return default_value;
    return std::move(*stored);
}

void GlobalPickleClass::set(const std::string& name, const Json& payload) {
    const PickleItem& store = item(name);
    std::lock_guard<std::mutex> hold(store.lock());
    store.write(payload);
}

Json GlobalPickleClass::getkey(const std::string& name, const std::string& key) const {
    const PickleItem& store = item(name);
    std::optional<Json> stored;
    {
        std::lock_guard<std::mutex> hold(store.lock());
        stored = store.read();
    }
    if (!stored || !stored->is_object()) return nullptr;
    const auto member = stored->find(key);
    return member == stored->end() ? Json(nullptr) : std::move(*member);
}

void GlobalPickleClass::setkey(const std::string& name, const std::string& key, const Json& value) {
    const PickleItem& store = item(name);
    std::lock_guard<std::mutex> hold(store.lock());
    std::optional<Json> stored = store.read();
    Json map = stored && stored->is_object() ? std::move(*stored) : Json::object();
    map[key] = value;
    store.write(map);
}

void GlobalPickleClass::delkey(const std::string& name, const std::string& key) {
    const PickleItem& store = item(name);
    std::lock_guard<std::mutex> hold(store.lock());
    std::optional<Json> stored = store.read();
    if (!stored || !stored->is_object() || !stored->contains(key)) return;
    stored->erase(key);
    store.write(*stored);
}

namespace {
std::mutex instance_mutex;
std::unique_ptr<GlobalPickleClass> instance;
}  // namespace

GlobalPickleClass& GlobalPickle() {
    std::lock_guard<std::mutex> hold(instance_mutex);
    if (!instance) instance = std::make_unique<GlobalPickleClass>();
    return *instance;
}

void reset_GlobalPickle(std::optional<fs::path> directory) {
    std::lock_guard<std::mutex> hold(instance_mutex);
    instance = std::make_unique<GlobalPickleClass>(std::move(directory));
}

}  // namespace kelvo
