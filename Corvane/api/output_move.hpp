#pragma once

// Moving the results of an old output folder into a new one, when the user changes the
// folder: entries move whole, never merged into or written over anything already there, and
// never the program's own folders.

#include <filesystem>
#include <functional>
#include <vector>

namespace corvane::api {

namespace fs = std::filesystem;

// Folders that a move must leave where they are. Each is held as it is reached and as it
// resolves (the two differ when a link leads to it).
struct KeptFolders {
    // The install folder: neither it, nor a folder holding it, nor its own entries (the
    // program) move.
    std::vector<fs::path> install;
    // Folders in use (the data folder, the secret key's folder): neither they, nor a folder
    // holding them, nor anything inside them moves.
    std::vector<fs::path> live;
};

KeptFolders kept_folders(const fs::path& install, const std::vector<fs::path>& live);

// What a move did.
struct MoveReport {
    int moved = 0;
    std::vector<fs::path> left;  // the entries still in the old folder, in listing order
};

// Moves each entry directly inside `old_root` into `new_root` (both resolved), in listing
// order; an entry whose name is taken there, the one that is `new_root` or holds it, and a
// kept one stay. On one file system an entry is renamed; across file systems it is copied
// under a temporary name (".corvane-XXXXXX", beside its target), flushed to disk and renamed
// once whole. `switch_over` runs once every entry is across, before the sources of the copies
// are removed. A failure before that, `switch_over`'s own included, takes back what moved,
// leaves every source whole, and passes on.
MoveReport move_output_entries(const fs::path& old_root, const fs::path& new_root,
                               const KeptFolders& kept, const std::function<void()>& switch_over);

}  // namespace corvane::api
