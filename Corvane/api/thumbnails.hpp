#pragma once

// Cached thumbnails in the data folder's "thumbs" folder: image thumbnails made with the
// image library, video frames taken with FFmpeg. An entry is keyed by the source's path text,
// modification time and width, and is written under a temporary name and renamed into place
// whole; requests for one entry at the same time wait for one making.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::api {

namespace fs = std::filesystem;

// The width actually made: `w` kept within 48 to 800.
int thumb_width(std::int64_t w);

// "<path>|<mtime in ns>|<width>", and "|v" after it for a video frame.
std::string thumb_key(std::string_view path, std::int64_t mtime_ns, int width, bool video);

// The cache file of a key: the first 20 hexadecimal digits of its SHA-1, and ".jpg".
std::string thumb_file_name(std::string_view key);

// The JPEG thumbnail (quality 82) of the image at `path`, shrunk to fit thumb_width(w) by
// twice that, its orientation tag not applied and any alpha dropped. Throws when the source
// is gone or cannot be decoded; nothing is then left in the cache.
fs::path thumb_of(const std::string& path, std::int64_t w);

// A frame of the video at `path`, exactly thumb_width(w) wide, taken at 1 s or else at the
// start. nullopt when there is no FFmpeg or neither gave a frame. Throws when the source is
// gone, FFmpeg cannot be started or a run takes over 30 seconds. At most three runs at once.
std::optional<fs::path> video_thumb(const std::string& path, std::int64_t w);

// video_thumb()'s frame when the cache holds it already; nullopt when it is still to make.
// Never runs FFmpeg. Throws when the source is gone.
std::optional<fs::path> cached_video_thumb(const std::string& path, std::int64_t w);

// How many thumbnails and frames this process has made (not taken from the cache).
std::uint64_t thumbnails_made();

}  // namespace corvane::api
