/*
 * Keeps one JSON value per named store and changes a single member by loading the whole file,
 * editing the copy and writing it all back. GlobalPickleClass finds the PickleItem and holds its
 * mutex through that sequence, because the item's own file methods take no lock. Reads turn an
 * unreadable file into no value, whereas setkey and delkey call load() directly, so that its
 * exception stops them before they write.
 */
#include "core/global_pickle.h"

#include <chrono>
#include <cstdint>
#include <utility>

#include "core/durable_file.h"
#include "core/file_system.h"
#include "core/logger.h"
#include "core/sandbox_path.h"
#include "core/store_codec.h"
#include "core/utc_time.h"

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

// Searches arrays and objects recursively and stops at the first byte string. Iterating an object
// yields its values, so keys are not examined.
bool contains_binary(const Json& value) {
    if (value.is_binary()) return true;
    if (value.is_structured())
        for (const auto& member : value)
            if (contains_binary(member)) return true;
    return false;
}

// A non-negative integer reads back as unsigned: an integer is one type whatever its sign.
Json::value_t kind(const Json& value) {
    // is_number_integer() holds for signed and unsigned alike, so a stored 5 matches a default of
    // -1. A stored 5.0 stays a float and does not.
    return value.is_number_integer() ? Json::value_t::number_integer : value.type();
}

const Logger& log() {
    static const Logger logger("GlobalPickle");
    return logger;
}

}  // namespace

PickleItem::PickleItem(std::string name, bool encoded, std::optional<fs::path> directory)
    : name_(std::move(name)), encoded_(encoded), directory_(std::move(directory)) {}

fs::path PickleItem::filepath() const {
    const fs::path dir = directory_ ? *directory_ : fs::path(SandboxPath());
    return dir / (name_ + ".pkl");
}

void PickleItem::sweep_once(const fs::path& path) const {
    if (swept_) return;
    // Set before the removal, so it is attempted at most once per PickleItem whatever its outcome.
    swept_ = true;
    if (const std::size_t removed = remove_stale_temporaries(path))
        log().info("Global pickle " + name_ + ": removed " + std::to_string(removed) +
                   " unfinished new file(s)");
}

void PickleItem::move_aside(const fs::path& path) const {
    const std::string base = path.string() + ".damaged-" + UtcTime().getstr("%Y%m%d-%H%M%S");
    fs::path aside = base;
    std::error_code ec;
    // Files damaged within the same second get different names: the plain one, then "-2", "-3" and
    // so on up to "-99". With the error_code overload, a check that fails counts as "does not
    // exist" instead of throwing.
    for (int n = 2; fs::exists(aside, ec) && n < 100; ++n) aside = base + "-" + std::to_string(n);
    // A failed rename has to stop the caller: setkey() writes right after this, and going on would
    // replace the very file that was to be kept.
    if (const auto error = file_system().replace(path, aside))
        throw GlobalPickleError("Global pickle " + name_ + ": cannot move the damaged file " +
                                path.string() + " aside: " + error.message());
    log().warning("Global pickle " + name_ + ": damaged file moved to " + aside.string());
}

StoreFile PickleItem::load() const {
    fs::path path;
    try {
        path = filepath();
    } catch (const SandboxPathError&) {
        return {};  // no data directory: nothing was ever stored
    }
    sweep_once(path);
    std::string content;
    // Only the missing-file answer becomes State::missing. Were another error treated the same
    // way, setkey() would take the store for empty and write a one-member map over everything in
    // it.
    if (const auto error = file_system().read(path, content)) {
        if (error == std::errc::no_such_file_or_directory) return {};
        throw GlobalPickleError("Global pickle " + name_ + ": cannot read " + path.string() + ": " +
                                error.message());
    }
    std::optional<Json> value = decode_store(content, encoded_);
    // The file is already renamed when damaged is returned, so a following write has nothing to
    // overwrite and the next load() reports missing.
    if (!value) {
        move_aside(path);
        return {StoreFile::State::damaged, Json()};
    }
    return {StoreFile::State::value, std::move(*value)};
}

std::optional<Json> PickleItem::read() const {
    try {
        StoreFile file = load();
        if (file.state != StoreFile::State::value) return std::nullopt;
        return std::move(file.value);
    } catch (const GlobalPickleError& e) {
        // Also reached when a damaged file could not be moved aside, since move_aside() throws the
        // same type from within load().
        log().warning(e.what());
        return std::nullopt;
    }
}

void PickleItem::write(const Json& value) const {
    if (encoded_ && contains_binary(value))
        throw GlobalPickleError("Global pickle " + name_ +
                                " keeps JSON text: byte strings cannot be stored");
    const std::string content = encode_store(value, encoded_);  // complete before any file
    // Unlike load(), this does not absorb a missing data directory: SandboxPathError passes to the
    // caller, because there is nowhere to put the value.
    const fs::path path = filepath();
    sweep_once(path);
    try {
        write_file_durably(path, content);
    } catch (const DurableFileError& e) {
        throw GlobalPickleError("Global pickle " + name_ + ": " + e.what());
    }
}

namespace {

// The map a change of one member starts from: the stored one, or an empty one when there is
// none (another stored value is moved aside first, so that nothing is overwritten unseen).
Json map_of(const PickleItem& store) {
    StoreFile file = store.load();
    if (file.state == StoreFile::State::value && file.value.is_object())
        return std::move(file.value);
    // A map store holding something else is kept aside like a damaged file.
    if (file.state == StoreFile::State::value) store.move_aside(store.filepath());
    // Reached for a missing store, a damaged one that load() has moved, or another value moved
    // just above. In each case no file is left at the store's path for the coming write to
    // replace.
    return Json::object();
}

}  // namespace

// The map is filled here and not changed afterwards, so item() can search it from several threads
// without a lock. The items sit behind unique_ptr because a PickleItem holds a mutex and can be
// neither copied nor moved.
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
        // Held for the file access only; the type check below works on this call's own copy.
        std::lock_guard<std::mutex> hold(store.lock());
        stored = store.read();
    }
    // With the default {} a stored list gives {}, while a stored 7 against a default of 0 is
    // returned. A null default matches no stored value, so the answer is then null.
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
    // A member that holds null cannot be told from an absent one: both answer null.
    if (!stored || !stored->is_object()) return nullptr;
    const auto member = stored->find(key);
    return member == stored->end() ? Json(nullptr) : std::move(*member);
}

void GlobalPickleClass::setkey(const std::string& name, const std::string& key, const Json& value) {
    const PickleItem& store = item(name);
    // Must span the load and the write. Otherwise two threads could both load {a}, one write {a,
    // b} and the other {a, c}, and b would be lost.
    std::lock_guard<std::mutex> hold(store.lock());
    Json map = map_of(store);
    map[key] = value;
    store.write(map);
}

void GlobalPickleClass::delkey(const std::string& name, const std::string& key) {
    const PickleItem& store = item(name);
    std::lock_guard<std::mutex> hold(store.lock());
    StoreFile file = store.load();
    // Returns before any write, so deleting an absent key leaves the file as it was. Using load()
    // instead of map_of() also leaves a store that is not a map in place.
    if (file.state != StoreFile::State::value || !file.value.is_object() ||
        !file.value.contains(key))
        return;
    file.value.erase(key);
    store.write(file.value);
}

namespace {
// Guards the pointer only. Calls on the object it points to rely on the mutex of each PickleItem.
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
