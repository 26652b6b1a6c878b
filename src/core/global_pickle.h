#pragma once
// The persistent key store: small values kept across program runs, one file per named store
// in the per-user data directory, shared by every thread of the process.
//
// Plain stores keep their value as CBOR (it carries byte strings: firmware images are binary
// values). Encoded stores keep the value's JSON text as upper-case hexadecimal of its UTF-8
// bytes (store_codec.h). A file is replaced whole and durably (write_file_durably), readable
// by the user only.
//
// Only a missing file is missing. A file that cannot be read (a disk error) gives the default
// to readers, but a change refuses to write rather than replace what it could not see (the
// upload ledger lives here). A damaged file is moved aside as name.pkl.damaged-<time>, kept
// for a look, and the store starts anew. New files that a write left behind when its process
// ended are removed when the store is first used.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/json.h"

namespace kelvo {

class GlobalPickleError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// What a store's file holds.
struct StoreFile {
    enum class State { value, missing, damaged };
    State state = State::missing;
    Json value;  // with State::value
};

class PickleItem {
  public:
    PickleItem(std::string name, bool encoded,
               std::optional<std::filesystem::path> directory = std::nullopt);

    const std::string& name() const { return name_; }
    bool encoded() const { return encoded_; }
    // name + ".pkl" in the directory (the data directory unless one was given).
    std::filesystem::path filepath() const;

    // The file's value, or that it is missing or damaged (a damaged file is moved aside).
    // Raises GlobalPickleError when the file is there but cannot be read. Callers hold lock().
    StoreFile load() const;
    // The stored value; none when the file is missing, unreadable or damaged.
    // Callers hold lock().
    std::optional<Json> read() const;
    // Replaces the file with the value; the old file stays when anything fails.
    // Callers hold lock().
    void write(const Json& value) const;
    // Renames the file at path to path + ".damaged-" + the time, beside it. Callers hold lock().
    void move_aside(const std::filesystem::path& path) const;

    std::mutex& lock() const { return mutex_; }

  private:
    void sweep_once(const std::filesystem::path& path) const;

    std::string name_;
    bool encoded_;
    std::optional<std::filesystem::path> directory_;
    mutable std::mutex mutex_;
    mutable bool swept_ = false;  // under mutex_
};

class GlobalPickleClass {
  public:
    // directory replaces the data directory for every store (tests).
    explicit GlobalPickleClass(std::optional<std::filesystem::path> directory = std::nullopt);

    // The whole value; default when the store is missing, damaged, none or of another type.
    Json get(const std::string& name, const Json& default_value = Json::object()) const;
    void set(const std::string& name, const Json& payload);
    // One member of a map store; none when there is no such member.
    Json getkey(const std::string& name, const std::string& key) const;
    // Sets one member; a store that is missing, damaged or not a map starts as an empty map
    // (the old file moved aside unless missing). A file that cannot be read raises.
    void setkey(const std::string& name, const std::string& key, const Json& value);
    // Removes one member of a map store; nothing happens when there is no such member. A file
    // that cannot be read raises.
    void delkey(const std::string& name, const std::string& key);

    const PickleItem& item(const std::string& name) const;

  private:
    std::map<std::string, std::unique_ptr<PickleItem>> items_;
};

// The process-wide store.
GlobalPickleClass& GlobalPickle();
// Replaces the process-wide store by a fresh one using directory (none: the data directory).
// For tests: references to the previous store become invalid.
void reset_GlobalPickle(std::optional<std::filesystem::path> directory = std::nullopt);

}  // namespace kelvo
