#include "api/output_folder.hpp"

#include "util/files.hpp"
#include "worker/naming.hpp"

#include <map>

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

std::string output_media_type(std::string_view name) {
    static const std::map<std::string, std::string, std::less<>> types{
        {".png", "image/png"},   {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},
        {".webp", "image/webp"}, {".bmp", "image/bmp"},        {".gif", "image/gif"},
        {".mp4", "video/mp4"},   {".mov", "video/quicktime"},  {".webm", "video/webm"},
        {".m4v", "video/mp4"},   {".mkv", "video/x-matroska"}, {".mp3", "audio/mpeg"},
        {".m4a", "audio/mp4"},   {".wav", "audio/wav"},
    };
    const auto found = types.find(util::files::lower_ascii(util::files::extension_of(name)));
    return found == types.end() ? "application/octet-stream" : found->second;
}

}  // namespace corvane::api
