/*
 * Works out what a folder would hold after a power cut and rewrites it that way. The constructor
 * snapshots the folder into durable_ and pins its files with hard links, so the state folder must
 * be on the same file system. While the program runs, sync events collect in the journal and
 * copies of synced content in shadow_. cut() replays that journal over durable_, rewrites the
 * folder with the result, and then empties the journal and takes a new snapshot, ready for the
 * next run.
 */
#include "powercut_folder.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace kelvo::campaign {
namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("power cut: cannot read " + path.string());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The journal written by the preload, read from the start; an event cut short is ignored.
class JournalReader {
  public:
    explicit JournalReader(std::string text) : text_(std::move(text)) {}

    bool done() const { return at_ >= text_.size(); }
    // A space- or newline-ended word.
    std::optional<std::string> word() {
        // A word without its ending is an event cut short: at_ stays put and the caller stops.
        const size_t end = text_.find_first_of(" \n", at_);
        if (end == std::string::npos) return std::nullopt;
        std::string w = text_.substr(at_, end - at_);
        at_ = end + 1;
        return w;
    }
    // "<length>:<bytes>" followed by a newline.
    std::optional<std::string> counted() {
        // The length lets a name hold blanks or newlines. With at_ 0, "3:a b\n" has its colon at
        // 1, the newline is checked at 5, "a b" is returned and at_ becomes 6.
        const size_t colon = text_.find(':', at_);
        if (colon == std::string::npos) return std::nullopt;
        const size_t length = std::stoul(text_.substr(at_, colon - at_));
        if (colon + 1 + length >= text_.size() || text_[colon + 1 + length] != '\n')
            return std::nullopt;
        std::string w = text_.substr(colon + 1, length);
        at_ = colon + 2 + length;
        return w;
    }

  private:
    std::string text_;
    size_t at_ = 0;
};

// One name in a folder's listing. A file carries its inode, not its content, since the content is
// looked up only once the whole journal is read.
struct Entry {
    bool folder = false;
    unsigned mode = 0;
    std::string inode;
    std::string name;
};

// "a/b/c" gives "a/b"; a top-level "a" gives ".", the name cut() uses for the root.
std::string parent_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Drops the "." so that the result matches the keys of read_tree(): "a", not "./a".
std::string child_of(const std::string& folder, const std::string& name) {
    return folder == "." ? name : folder + "/" + name;
}

}  // namespace

PowerCutFolder::PowerCutFolder(fs::path folder, fs::path state)
    : folder_(fs::canonical(folder)),
      journal_(state / "journal"),
      shadow_(state / "shadow"),
      pins_(state / "pins") {
    // Must exist before restart_journal() iterates over it.
    fs::create_directories(shadow_);
    restart_journal();
    take_durable_state();
}

void PowerCutFolder::take_durable_state() {
    durable_ = read_tree();
    // The links are numbered from 0 each time, and creating one fails if its name is taken, so the
    // old ones go first.
    fs::remove_all(pins_);
    fs::create_directories(pins_);
    size_t n = 0;
    for (const auto& [path, node] : durable_) {
        if (node.folder) continue;
        // A file of the start is known by its inode (a rename keeps it); were the inode freed
        // and given to a new file, that file would pass for the old one.
        std::error_code ec;
        fs::create_hard_link(folder_ / path, pins_ / std::to_string(n++), ec);
        if (ec) throw std::runtime_error("power cut: cannot hold " + path + ": " + ec.message());
    }
}

std::map<std::string, std::string> PowerCutFolder::environment(const std::string& preload,
                                                               long cut_at,
                                                               const std::string& match) const {
    std::map<std::string, std::string> env = {{"LD_PRELOAD", preload},
                                              {"KELVO_POWERCUT_DIR", folder_.string()},
                                              {"KELVO_POWERCUT_JOURNAL", journal_.string()},
                                              {"KELVO_POWERCUT_SHADOW", shadow_.string()}};
    // A sanitizer build wants its runtime first of all libraries; the preload comes before it.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Options already set are kept: "detect_leaks=0" becomes
    // "detect_leaks=0:verify_asan_link_order=0".
    env["ASAN_OPTIONS"] =
        std::string(asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
    if (cut_at > 0) {
        env["KELVO_POWERCUT_AT"] = std::to_string(cut_at);
        env["KELVO_POWERCUT_MATCH"] = match;
    }
    return env;
}

PowerCutFolder::Tree PowerCutFolder::read_tree() const {
    Tree tree;
    for (auto it = fs::recursive_directory_iterator(folder_); it != fs::end(it); ++it) {
        struct stat st {};
        // lstat does not follow symbolic links, so a link is seen as itself and left out below.
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        Node node;
        node.mode = st.st_mode & 07777;
        // Inode numbers are unique only within a device. cut() looks up the journal's inode words
        // against this string, so both must have the same form.
        node.inode = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
        if (S_ISDIR(st.st_mode)) {
            node.folder = true;
        } else if (S_ISREG(st.st_mode)) {
            node.content = read_all(it->path());
        } else {
            // Whatever is left out here is deleted by write_tree() and not made again.
            continue;
        }
        tree[fs::relative(it->path(), folder_).generic_string()] = std::move(node);
    }
    return tree;
}

void PowerCutFolder::write_tree(const Tree& tree) const {
    for (const auto& entry : fs::directory_iterator(folder_)) fs::remove_all(entry.path());
    // Parents come before their children in path order.
    for (const auto& [path, node] : tree) {
        const fs::path where = folder_ / path;
        if (node.folder) {
            fs::create_directory(where);
        } else {
            std::ofstream(where, std::ios::binary) << node.content;
        }
    }
    // Modes last: a folder closed to writing is filled before.
    for (auto it = tree.rbegin(); it != tree.rend(); ++it)
        fs::permissions(folder_ / it->first, static_cast<fs::perms>(it->second.mode));
}

void PowerCutFolder::restart_journal() {
    std::ofstream(journal_, std::ios::trunc);
    // The copies belong to the journal just emptied.
    for (const auto& blob : fs::directory_iterator(shadow_)) fs::remove(blob.path());
}

// Replays the journal, then walks down from the root through the names that survive. A later event
// for the same inode or folder replaces the earlier one.
PowerCutFolder::Cut PowerCutFolder::cut() {
    std::map<std::string, std::string> synced;         // inode -> content at its last sync
    std::map<std::string, std::vector<Entry>> listed;  // folder -> entries at its last sync
    JournalReader journal(read_all(journal_));
    while (!journal.done()) {
        const auto kind = journal.word();
        if (!kind) break;
        if (*kind == "F") {
            const auto inode = journal.word();
            const auto blob = journal.word();
            if (!inode || !blob) break;
            synced[*inode] = read_all(shadow_ / *blob);
        } else if (*kind == "D") {
            const auto folder = journal.counted();
            if (!folder) break;
            std::vector<Entry> entries;
            bool complete = false;
            while (const auto what = journal.word()) {
                if (*what == "end") {
                    complete = true;
                    break;
                }
                // After "D 1:a", the lines "f 644 8:12 5:x.bin" and "end" list one file, x.bin,
                // with inode 8:12 and octal mode 644.
                Entry e;
                e.folder = *what == "d";
                const auto mode = journal.word();
                if (!mode) break;
                e.mode = static_cast<unsigned>(std::stoul(*mode, nullptr, 8));
                if (!e.folder) {
                    const auto inode = journal.word();
                    if (!inode) break;
                    e.inode = *inode;
                }
                const auto name = journal.counted();
                if (!name) break;
                e.name = *name;
                entries.push_back(std::move(e));
            }
            // A partial listing would make the names after the break look deleted, so the folder
            // keeps its earlier listing.
            if (!complete) break;
            listed[*folder] = std::move(entries);
        } else {
            break;
        }
    }

    // What each inode of the durable state held, for a file renamed without a sync of it.
    std::map<std::string, const Node*> by_inode;
    // These pointers lead into durable_ and hold only until take_durable_state() replaces it at
    // the end.
    for (const auto& [path, node] : durable_)
        if (!node.folder) by_inode[node.inode] = &node;
    auto content_of = [&](const std::string& inode) -> std::string {
        if (auto it = synced.find(inode); it != synced.end()) return it->second;
        if (auto it = by_inode.find(inode); it != by_inode.end()) return it->second->content;
        return {};  // created and never synced
    };

    Tree after;
    // A folder is reached only through its parent's surviving listing, so a synced folder whose
    // own name was not durable is lost with all its content.
    std::vector<std::string> folders = {"."};
    while (!folders.empty()) {
        const std::string folder = folders.back();
        folders.pop_back();
        std::vector<Entry> entries;
        if (auto it = listed.find(folder); it != listed.end()) {
            entries = it->second;
        } else {
            // No sync of this folder was journaled: it keeps its starting names, or is empty if
            // new. For a path without a slash, npos + 1 wraps to 0 and the whole path is the name.
            for (const auto& [path, node] : durable_)
                if (parent_of(path) == folder)
                    entries.push_back(
                        {node.folder, node.mode, node.inode, path.substr(path.rfind('/') + 1)});
        }
        for (const auto& e : entries) {
            const std::string path = child_of(folder, e.name);
            Node node;
            node.folder = e.folder;
            node.mode = e.mode;
            if (e.folder) {
                folders.push_back(path);
            } else {
                node.content = content_of(e.inode);
            }
            after[path] = std::move(node);
        }
    }

    // Read before write_tree() clears the folder, or there would be nothing to compare with.
    const Tree before = read_tree();
    Cut report;
    report.names = after.size();
    // From {a, b} to {a, c} with a unchanged, names is 2 and undone is 1: b is gone, while c,
    // which came back, is not counted. Nor is a change of mode alone.
    for (const auto& [path, node] : before) {
        const auto it = after.find(path);
        if (it == after.end() || it->second.folder != node.folder ||
            it->second.content != node.content)
            ++report.undone;
    }
    // Rewriting gives the files new inodes, so the snapshot must come after it for the next
    // journal to match.
    write_tree(after);
    restart_journal();
    take_durable_state();
    return report;
}

}  // namespace kelvo::campaign
