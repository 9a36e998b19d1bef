/*
 * Turns a source file and a wanted width into a cached JPEG's path. Each public call clamps the
 * width, builds a key from path, modification time and width, and hashes it into a file name.
 * Image and video makings go through make_once with that entry, while the cache-only lookup just
 * asks for it. An edited source gets a new key, so its old entry is no longer asked for.
 */
#include "api/thumbnails.hpp"

#include "ffmpeg/ffmpeg.hpp"
#include "ffmpeg/frame_thumb.hpp"
#include "paths.hpp"
#include "util/files.hpp"
#include "util/image.hpp"
#include "util/sha1.hpp"

#include <algorithm>
#include <atomic>

namespace corvane::api {
namespace {

// Video frames are tried at 1 s, then at the start; each run may take 30 seconds.
const ffmpeg::FrameTries kFrameTries{{"1", "0"}, std::chrono::seconds(30)};

// Atomic, so that makings on several threads can each count without a lock.
std::atomic<std::uint64_t> made{0};

}  // namespace

std::uint64_t thumbnails_made() {
    return made.load();
}

int thumb_width(std::int64_t w) {
    // Clamped in 64 bits before narrowing: 10 gives 48, and 5000000000 gives 800 instead of
    // wrapping.
    return static_cast<int>(std::clamp<std::int64_t>(w, 48, 800));
}

std::string thumb_key(std::string_view path, std::int64_t mtime, int width, bool video) {
    return std::string(path) + "|" + std::to_string(mtime) + "|" + std::to_string(width) +
           (video ? "|v" : "");
}

std::string thumb_file_name(std::string_view key) {
    return util::sha1_hex(key).substr(0, 20) + ".jpg";
}

fs::path thumb_of(const std::string& path, std::int64_t w) {
    const int width = thumb_width(w);
    const fs::path entry =
        paths::get().THUMBS /
        thumb_file_name(thumb_key(path, util::files::modified_ns(path), width, false));
    // The making step returns the entry or throws, so the result is dereferenced without a test.
    return *ffmpeg::make_once(entry, [&]() -> std::optional<fs::path> {
        const std::string jpeg =
            util::image::thumbnail_jpeg(util::files::read_whole(path), width, 2 * width, 82);
        // The temporary file sits in the entry's own folder, so the rename stays on one volume.
        util::files::TempFile(entry.parent_path(), jpeg, ".tmp.jpg").replace(entry);
        ++made;
        return entry;
    });
}

namespace {

fs::path video_entry(const std::string& path, int width) {
    return paths::get().THUMBS /
           thumb_file_name(thumb_key(path, util::files::modified_ns(path), width, true));
}

}  // namespace

std::optional<fs::path> cached_video_thumb(const std::string& path, std::int64_t w) {
    return ffmpeg::cached(video_entry(path, thumb_width(w)));
}

std::optional<fs::path> video_thumb(const std::string& path, std::int64_t w) {
    const int width = thumb_width(w);
    const fs::path entry = video_entry(path, width);
    // A frame made once is answered from the cache, whether FFmpeg is still there or not.
    return ffmpeg::make_once(entry, [&]() -> std::optional<fs::path> {
        const auto ff = ffmpeg::ffmpeg_path();
        if (!ff) return std::nullopt;
        // The key uses the path as given, FFmpeg the absolute one: two spellings of one file make
        // two entries.
        auto frame = ffmpeg::take_frame(*ff, fs::absolute(path).lexically_normal().string(), width,
                                        entry, kFrameTries);
        if (frame) ++made;
        return frame;
    });
}

}  // namespace corvane::api
