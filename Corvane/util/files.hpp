#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::util::files {

namespace fs = std::filesystem;

// The extension of a file name as Python's os.path.splitext finds it: from the last dot, the
// dot included; a name whose dots all stand at its beginning has none ("..png" has none).
std::string extension_of(std::string_view file_name);

std::string lower_ascii(std::string_view text);

// Throws fs::filesystem_error for `path` with the current errno.
[[noreturn]] void throw_errno(const char* what, const fs::path& path);

// The whole content of the regular file `file`; throws fs::filesystem_error when it cannot be
// read (a folder counts as unreadable).
std::string read_whole(const fs::path& file);
// Writes `content` as the whole of `file`, created or truncated; throws fs::filesystem_error.
void write_whole(const fs::path& file, std::string_view content);

// A new file of a temporary name inside a folder, holding given bytes, so that a failed write
// never leaves a partial file under a real name. Removed unless committed.
class TempFile {
public:
    // Throws fs::filesystem_error when the file cannot be made or written. Its name ends with
    // `suffix` (a tool may choose its output format by it).
    TempFile(const fs::path& folder, std::string_view data, std::string_view suffix = "");
    // Takes over a file already written under a temporary name.
    explicit TempFile(fs::path written) : path_(std::move(written)) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    const fs::path& path() const { return path_; }
    // Renames the file to `target` unless something is there already: then false.
    bool move_to(const fs::path& target);
    // Renames the file to `target`, replacing what is there.
    void replace(const fs::path& target);

private:
    fs::path path_;
};

// Copies the content of `from` into a new file `to`. Never replaces: false when `to` exists
// already. Other failures throw and leave no partial file behind.
bool copy_exclusive(const fs::path& from, const fs::path& to);

// Renames `from` to `to` unless something already exists at `to`: then false, and nothing
// changes. Other failures throw. Both must be on one file system.
bool rename_no_replace(const fs::path& from, const fs::path& to);

// Copies the content of `from` over `to` through a new file beside `to`, renamed into place
// only once whole: a failure leaves `to` as it was and no partial file behind.
void copy_replacing(const fs::path& from, const fs::path& to);

// `path` with links, "." and ".." resolved, when it lies inside `root` (resolved the same
// way), compared component by component: "/a/bc" is not inside "/a/b", and `root` itself is
// not inside. nullopt otherwise, or when either cannot be resolved.
std::optional<fs::path> resolve_inside(const fs::path& path, const fs::path& root);
// True when resolve_inside finds `path` inside `root`.
bool is_inside(const fs::path& path, const fs::path& root);

// Removes `path` only when it is a regular file (not a link) inside `root`; every failure is
// ignored. True when a file was removed.
bool remove_file_inside(const fs::path& path, const fs::path& root);

}  // namespace corvane::util::files
