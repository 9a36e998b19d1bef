#pragma once

// One reference video made ready for a message: sent as it is when it fits its budget and
// Muse takes its type, else re-encoded with FFmpeg into an H.264/AAC MP4 under the budget and
// kept in a cache in the data folder, so the same unchanged video is encoded only once.

#include "engine/muse/budget.hpp"
#include "util/errors.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::engine::muse {

// The types of the videos that may travel unchanged; ".mkv" has none, so it is re-encoded.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> VIDEO_MIME{{
    {".mp4", "video/mp4"},
    {".m4v", "video/mp4"},
    {".mov", "video/quicktime"},
    {".webm", "video/webm"},
}};

// The short sides a re-encoding tries, largest first; the last is always tried.
inline constexpr std::array<int, 4> VIDEO_STEPS{720, 540, 480, 360};
// The lowest video bitrate (kbit/s) an attempt may use.
inline constexpr int MIN_VIDEO_KBPS = 180;
// The longest one FFmpeg run may take, in seconds.
inline constexpr double VIDEO_ENCODE_LIMIT = 900;

// An FFmpeg run went past VIDEO_ENCODE_LIMIT and was ended.
class VideoEncodeTimeout : public Error {
public:
    VideoEncodeTimeout()
        : Error("FFmpeg chạy quá 900 giây khi thu nhỏ video tham chiếu, đã dừng") {}
};

struct PackedVideo {
    std::string bytes;
    std::string mime;
    bool packed = false;  // re-encoded, now or earlier (from the cache)
};

// The cache of re-encoded videos: the folder "remix_cache" in the data folder.
std::filesystem::path remix_cache_folder();

// Blocks: may run FFmpeg up to four times. Raises GenerationError with the user's text,
// VideoEncodeTimeout, or file errors.
PackedVideo pack_video(const std::string& path, std::int64_t budget = VIDEO_BUDGET);

// The cache entry's name without ".mp4": the first 20 hex digits of the SHA-1 of
// "path|mtime_ns|size|budget".
std::string video_cache_key(std::string_view path, std::int64_t mtime_ns, std::int64_t size,
                            std::int64_t budget);

// The FFmpeg argument list of one attempt at the short side `side` and `video_k` kbit/s.
std::vector<std::string> video_encode_args(const std::string& ff, const std::string& source,
                                           int side, int video_k, bool audio,
                                           const std::string& out);

}  // namespace corvane::engine::muse
