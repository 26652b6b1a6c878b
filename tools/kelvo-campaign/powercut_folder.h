#pragma once
// A folder whose page cache a power cut loses. The program runs with the power-cut preload
// (powercut/powercut_preload.c), which journals every moment something in the folder became
// durable; after the program was killed, cut() puts the folder back to exactly that:
//
//   - a name (file or folder) exists as the last sync of its folder listed it; a folder never
//     synced keeps the names it had when the program started;
//   - a file holds what it held at the last sync of its content (followed through renames by
//     its inode); never synced, it held what it had at the start, or nothing if it is new.
//
// The state after a cut is the start of the next run.
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>

namespace kelvo::campaign {

class PowerCutFolder {
  public:
    // Takes the folder as it is now as its durable state. `state` holds the journal and the
    // copies of synced content (outside the folder).
    PowerCutFolder(std::filesystem::path folder, std::filesystem::path state);

    // The environment that loads the preload into a program and points it at this folder;
    // with cut_at > 0 the program kills itself before its cut_at-th sync, rename or unlink in
    // the folder, counted from the first whose path contains `match`.
    std::map<std::string, std::string> environment(const std::string& preload, long cut_at = 0,
                                                   const std::string& match = {}) const;

    struct Cut {
        std::size_t names = 0;   // files and folders after the cut
        std::size_t undone = 0;  // of the names before it: gone, or with other content
    };
    // The power cut: the program must have ended. The folder becomes its durable state.
    Cut cut();

  private:
    struct Node {
        bool folder = false;
        unsigned mode = 0;
        std::string inode;    // "dev:ino" while it is in place
        std::string content;  // files
    };
    using Tree = std::map<std::string, Node>;  // relative path ("a/b") -> node

    Tree read_tree() const;
    void write_tree(const Tree& tree) const;
    void restart_journal();
    // Takes the folder as it is now as the durable state, holding a link to each file so that
    // no new file gets an inode of it while the program runs.
    void take_durable_state();

    std::filesystem::path folder_;
    std::filesystem::path journal_;
    std::filesystem::path shadow_;
    std::filesystem::path pins_;
    Tree durable_;
};

}  // namespace kelvo::campaign
