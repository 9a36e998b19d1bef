/*
 * Brings a reference video within a byte budget. A file of a known type that already fits is
 * returned as it is; any other is encoded to MP4 with ffmpeg and kept in a cache folder. The
 * bitrate comes from the budget and the video's length, then falls with each failed attempt while
 * the frame size follows VIDEO_STEPS. Packers of the same video share a lock, and each attempt
 * writes to a temporary file that becomes the cache entry only once it fits.
 */
#include "engine/muse/video_packing.hpp"

#include "engine/muse/errors.hpp"
#include "engine/muse/reference_files.hpp"
#include "engine/muse/text_tail.hpp"
#include "ffmpeg/ffmpeg.hpp"
#include "paths.hpp"
#include "platform/process.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/sha1.hpp"
#include "util/utf8.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace corvane::engine::muse {
namespace {

namespace fs = std::filesystem;

constexpr int kAudioKbps = 64;
constexpr int kUnknownSide = 720;
constexpr std::size_t kDetailLength = 200;

// The match is exact, so the caller passes the extension in lower case.
std::optional<std::string_view> unchanged_mime(std::string_view ext) {
    for (const auto& [known, mime] : VIDEO_MIME) {
        if (known == ext) return mime;
    }
    return std::nullopt;
}

// Two packers of one video take turns: the second finds the first one's entry.
std::shared_ptr<std::mutex> lock_of(const std::string& key) {
    // `guard` protects only the map and is released before any encoding. The map holds weak
    // pointers, so a mutex lives as long as some packer keeps the returned pointer, and entries
    // nobody holds are dropped on the next call.
    static std::mutex guard;
    static std::map<std::string, std::weak_ptr<std::mutex>> locks;
    const std::lock_guard hold(guard);
    std::erase_if(locks, [](const auto& item) { return item.second.expired(); });
    auto& slot = locks[key];
    auto lock = slot.lock();
    if (!lock) {
        lock = std::make_shared<std::mutex>();
        slot = lock;
    }
    return lock;
}

// A usable cache entry: not empty and within the budget.
bool fits(const fs::path& file, std::int64_t budget) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return false;
    const auto size = fs::file_size(file, ec);
    return !ec && size > 0 && static_cast<std::int64_t>(size) <= budget;
}

std::string whole(double value) {
    return std::to_string(static_cast<long long>(std::trunc(value)));
}

// The kbit that `budget` bytes hold, with a tenth kept spare.
double usable_kbit(std::int64_t budget) {
    // A budget of 10485760 bytes is 81920 kbit, of which 73728 are used. The spare tenth leaves
    // room for the container and for an encoder that overshoots its target.
    return static_cast<double>(budget) * 8 / 1024 * 0.9;
}

std::string megabytes(std::int64_t budget) {
    return std::to_string(budget / 1048576);
}

PackedVideo from_cache(const fs::path& entry) {
    return {read_bytes(entry.string()), "video/mp4", true};
}

}  // namespace

// An edited file changes its time or size and so gets a new key, as does another budget; an old
// entry is then simply not found.
std::string video_cache_key(std::string_view path, std::int64_t mtime_ns, std::int64_t size,
                            std::int64_t budget) {
    const std::string text = std::string(path) + "|" + std::to_string(mtime_ns) + "|" +
                             std::to_string(size) + "|" + std::to_string(budget);
    return util::sha1_hex(text).substr(0, 20);
}

std::vector<std::string> video_encode_args(const std::string& ff, const std::string& source,
                                           int side, int video_k, bool audio,
                                           const std::string& out) {
    // `side` sets the shorter edge, and -2 lets ffmpeg work out the other, keeping the proportions
    // and an even number. At 720, a 1920x1080 video becomes 1280x720 and a 1080x1920 one 720x1280.
    const std::string s = std::to_string(side);
    std::vector<std::string> args{
        ff,
        "-hide_banner",
        "-v",
        "error",
        "-y",
        "-i",
        source,
        "-map",
        "0:v:0",
        "-vf",
        "scale='if(lt(iw,ih)," + s + ",-2)':'if(lt(iw,ih),-2," + s + ")',format=yuv420p",
        "-c:v",
        "libx264",
        "-preset",
        "veryfast",
        "-b:v",
        std::to_string(video_k) + "k",
        "-maxrate",
        whole(video_k * 1.3) + "k",
        "-bufsize",
        std::to_string(video_k * 2) + "k",
        "-movflags",
        "+faststart",
    };
    if (audio) {
        // The 64k must agree with kAudioKbps, which pack_video takes off the video's share.
        args.insert(args.end(), {"-map", "0:a:0", "-c:a", "aac", "-b:a", "64k", "-ac", "2"});
    } else {
        args.emplace_back("-an");
    }
    args.push_back(out);
    return args;
}

fs::path remix_cache_folder() {
    return paths::get().DATA / "remix_cache";
}

PackedVideo pack_video(const std::string& path, std::int64_t budget) {
    const std::string name = file_name_of(path);
    const std::string ext = util::files::lower_ascii(util::files::extension_of(name));
    const auto size = static_cast<std::int64_t>(fs::file_size(path));
    if (const auto mime = unchanged_mime(ext); mime && size <= budget)
        return {read_bytes(path), std::string(*mime), false};

    const fs::path cache = remix_cache_folder();
    fs::create_directories(cache);
    const std::string key = video_cache_key(path, modified_ns(path), size, budget);
    const fs::path entry = cache / (key + ".mp4");
    const auto lock = lock_of(key);
    // `hold` is declared after `lock`, so the mutex is unlocked before the pointer that keeps it
    // alive goes.
    const std::lock_guard hold(*lock);
    // Looked up only under the lock, so a packer that had to wait finds the entry just made.
    if (fits(entry, budget)) return from_cache(entry);

    const auto ff = ffmpeg::ffmpeg_path();
    if (!ff) throw GenerationError("Không tìm thấy ffmpeg để thu nhỏ video tham chiếu");
    const ffmpeg::ProbeInfo info = ffmpeg::probe(*ff, path);
    if (info.dur <= 0) throw GenerationError("Không đọc được video tham chiếu: " + name);
    const int audio_k = info.audio ? kAudioKbps : 0;
    // With 10485760 bytes and 60 seconds with sound, 73728 / 60 - 64 gives 1164 kbit/s for the
    // picture.
    int video_k = static_cast<int>(usable_kbit(budget) / info.dur - audio_k);
    if (video_k < MIN_VIDEO_KBPS) {
        throw GenerationError("Video tham chiếu quá dài (" + whole(info.dur) +
                              " giây) — Muse chỉ nhận ~" + megabytes(budget) +
                              " MB mỗi lần gửi. Hãy cắt video ngắn hơn " +
                              whole(usable_kbit(budget) / (MIN_VIDEO_KBPS + audio_k)) + " giây.");
    }

    const int short_side = std::min(info.w.value_or(0) > 0 ? *info.w : kUnknownSide,
                                    info.h.value_or(0) > 0 ? *info.h : kUnknownSide);
    // An absolute path can never be taken for a protocol such as "concat:" or "http:".
    const std::string source = fs::absolute(path).string();
    std::string detail;
    for (std::size_t i = 0; i < VIDEO_STEPS.size(); ++i) {
        const int side = VIDEO_STEPS[i];
        // Steps larger than the source are skipped, as they would only enlarge it. The last step
        // is always allowed, so even a tiny video gets one attempt.
        if (side > short_side && i + 1 < VIDEO_STEPS.size()) continue;
        // An attempt's own output file, removed unless it is moved into place.
        util::files::TempFile out(entry.parent_path(), "", ".tmp.mp4");
        platform::Command command{
            video_encode_args(*ff, source, side, video_k, info.audio, out.path().string())};
        const platform::Finished run =
            platform::run(command, std::chrono::duration_cast<std::chrono::milliseconds>(
                                       util::clock::scaled(VIDEO_ENCODE_LIMIT)));
        if (run.timed_out) throw VideoEncodeTimeout();
        detail = run.err;
        if (run.exit_code == 0 && fits(out.path(), budget)) {
            out.replace(entry);
            return from_cache(entry);
        }
        // Any failed attempt lowers the rate by a fifth, whether ffmpeg failed or the file was too
        // big: 1164, then 931, then 744. Skipped steps leave it alone.
        video_k = static_cast<int>(video_k * 0.8);
        if (video_k < MIN_VIDEO_KBPS) break;
    }
    // `detail` is the error output of the last run, and only its end is quoted.
    throw GenerationError("Không thu nhỏ được video tham chiếu " + name + " xuống dưới " +
                          megabytes(budget) + " MB (" +
                          last_chars(util::utf8::strip(detail), kDetailLength) + ")");
}

}  // namespace corvane::engine::muse
