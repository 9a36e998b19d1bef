#include "api/output_folder.hpp"

#include "util/files.hpp"
#include "worker/naming.hpp"

namespace corvane::api {

fs::path resolved_output_root() {
    return fs::weakly_canonical(fs::absolute(worker::output_root()));
}

std::optional<fs::path> inside_output(const fs::path& root, std::string_view rel) {
    // A NUL cannot be part of a file name; the system would cut the path there.
    if (rel.find('\0') != std::string_view::npos) return std::nullopt;
    return util::files::resolve_inside(root / fs::path(rel), root);
}

std::optional<fs::path> output_file(const fs::path& root, std::string_view rel) {
    auto path = inside_output(root, rel);
    std::error_code ec;
    if (!path || !fs::is_regular_file(*path, ec)) return std::nullopt;
    return path;
}

}  // namespace corvane::api
