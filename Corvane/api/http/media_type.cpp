/*
 * Finds a media type by looking up the name's lowered extension in a fixed table, with
 * application/octet-stream for whatever the table does not list.
 */
#include "api/http/media_type.hpp"

#include "util/files.hpp"

#include <map>

namespace corvane::api {

std::string media_type(std::string_view name) {
    // Built once, on the first call. Keys carry the dot and are lower case, and a new entry must
    // do the same to be found.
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
