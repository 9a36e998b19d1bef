/*
 * Resolves names sent by pages against the output folder, with output_file adding a file check to
 * the result of inside_output.
 */
#include "api/output_folder.hpp"

#include "util/files.hpp"
#include "worker/naming.hpp"

namespace corvane::api {

fs::path resolved_output_root() {
    return fs::weakly_canonical(fs::absolute(worker::output_root()));
}

std::optional<fs::path> inside_output(const fs::path& root, std::string_view rel) {
    const auto path = util::files::outside_path(rel);
    if (!path) return std::nullopt;
    return util::files::resolve_inside(root / *path, root);
}

std::optional<fs::path> output_file(const fs::path& root, std::string_view rel) {
    auto path = inside_output(root, rel);
    // With an error code, a path that is missing or cannot be examined counts as no file instead
    // of throwing.
    std::error_code ec;
    if (!path || !fs::is_regular_file(*path, ec)) return std::nullopt;
    return path;
}

}  // namespace corvane::api
