#pragma once

// Moving the results of an old output folder into a new one, when the user changes the
// folder: entries move whole, never merged into or written over anything already there.

#include <filesystem>

namespace corvane::api {

namespace fs = std::filesystem;

// Moves `from` to `to` unless something exists at `to` (then false, and nothing changes): a
// rename on one file system, else a copy followed by removal of `from`. A copy that fails
// removes what it made at `to` and leaves `from` whole; the error passes on.
bool move_entry(const fs::path& from, const fs::path& to);

// Moves each entry directly inside `old_root` into `new_root` (both resolved), in listing
// order, except those whose name is taken there and the one that is `new_root` or holds it.
// The first failure passes on; the entries moved before it stay moved.
void move_output_entries(const fs::path& old_root, const fs::path& new_root);

}  // namespace corvane::api
