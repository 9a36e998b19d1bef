/*
 * Turns cached conversation files into thumbnails, copies and single video frames. The handlers
 * get the file through MediaCache::fetch on the event loop and send disk and FFmpeg work to other
 * threads with run_blocking: thumbnails still to be made go to `frames`, the rest to the browser's
 * workers. Thumbnails stay beside the cache file for reuse, while copies and grabbed frames get a
 * new id in the reference folder on each request.
 */
#include "allmedia/media_files.hpp"

#include "allmedia/media_ref.hpp"
#include "api/http/file_reply.hpp"
#include "api/http/replies.hpp"
#include "db/store.hpp"
#include "ffmpeg/ffmpeg.hpp"
#include "ffmpeg/frame_thumb.hpp"
#include "paths.hpp"
#include "platform/process.hpp"
#include "util/async.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <stdexcept>

namespace corvane::allmedia {

struct ThumbQuery {
    api::Required<std::string> account_id;
    api::Required<std::string> path;
    // Part of the cache key along with account and path: the same path with another size is
    // another cache file and another download.
    std::int64_t size = 0;
    std::int64_t w = 360;
};
BOOST_DESCRIBE_STRUCT(ThumbQuery, (), (account_id, path, size, w))

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kFfmpegLimit{60};
// Half a second in, else the first frame (a clip shorter than that).
const ffmpeg::FrameTries kThumbTries{{"0.5", "0"}, kFfmpegLimit};
constexpr std::size_t kErrorTail = 200;

// The caller picks the refusal: thumb answers 404, find_ffmpeg 400.
std::string ffmpeg_or(int status, const char* detail) {
    auto ff = ffmpeg::ffmpeg_path();
    if (!ff) throw api::HttpError(status, detail);
    return std::move(*ff);
}

// One frame at `seek` into a new frame file; the error output's tail when FFmpeg refuses or
// writes nothing. Nothing is left behind but a whole frame.
std::pair<std::optional<fs::path>, std::string> grab_frame(const std::string& ff,
                                                           const std::string& seek,
                                                           const fs::path& source) {
    // Made in the folder of the final file, so moving it there stays within one directory.
    util::files::TempFile temp(paths::get().REFS, "", ".jpg");
    // -ss stands before -i, so FFmpeg seeks in the input rather than decoding up to that point. -y
    // lets it write over the temporary file if that already exists.
    const auto run =
        platform::run({{ff, "-v", "error", "-y", "-ss", seek, "-i", fs::absolute(source).string(),
                        "-frames:v", "1", "-q:v", "2", temp.path().string()}},
                      kFfmpegLimit);
    if (run.timed_out) {
        throw std::runtime_error("FFmpeg chạy quá " + std::to_string(kFfmpegLimit.count()) +
                                 " giây khi bắt khung hình");
    }
    std::error_code ec;
    // FFmpeg can end with 0 and still write no frame, for instance when the seek lies past the
    // end, so the size is checked too. When file_size fails it returns a huge value, not 0; `ec`,
    // tested after it, catches that case.
    if (run.exit_code != 0 || fs::file_size(temp.path(), ec) == 0 || ec) {
        return {std::nullopt, util::utf8::last(run.err, kErrorTail)};
    }
    // A move that does not succeed is tried again under a new id.
    for (;;) {
        fs::path target = paths::get().REFS / ("frame_" + db::new_id() + ".jpg");
        if (temp.move_to(target)) return {std::move(target), ""};
    }
}

// Built outside the coroutines. See docs/DEVELOPING.md, coroutine pitfalls.
api::Response path_reply(const fs::path& path) {
    return api::json_reply(api::ok({{"path", json::string(path.string())}}));
}

}  // namespace

// Clamped as 64-bit before the cast, so the value always fits an int: 0 gives 120 and 5000000000
// gives 720.
int thumb_width(std::int64_t w) {
    return static_cast<int>(std::clamp<std::int64_t>(w, 120, 720));
}

fs::path thumb_file(const fs::path& cache_file, int width) {
    fs::path name = cache_file.stem();
    name += "_t" + std::to_string(width) + ".jpg";
    return cache_file.parent_path() / name;
}

// -2 gives "0.000" and 1.23456 gives "1.235".
std::string frame_seek(double t) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", std::max(0.0, t));
    return text;
}

// Blocks on the disk, so localize runs it on the workers. The loop takes a new id whenever
// copy_exclusive does not make the copy.
fs::path _local_copy(const fs::path& src) {
    const std::string ext = util::files::extension_of(src.filename().string());
    for (;;) {
        fs::path target = paths::get().REFS / (db::new_id() + ext);
        if (util::files::copy_exclusive(src, target)) return target;
    }
}

asio::awaitable<api::Response> thumb(MediaBrowser& browser, MediaCache& cache,
                                     asio::any_io_executor frames, api::Request& request) {
    const auto query = api::read_query<ThumbQuery>(request);
    const fs::path file = co_await cache.fetch(*query.account_id, *query.path, query.size);
    // Bounded before the file is named, so requests for 720 and 9999 share one thumbnail.
    const int width = thumb_width(query.w);
    const fs::path entry = thumb_file(file, width);
    // A thumbnail made once is answered from disk, whether FFmpeg is still there or not; one
    // still to make waits for FFmpeg on the frame threads, never on the workers.
    auto look = [entry] { return ffmpeg::cached(entry); };
    auto made = co_await util::run_blocking(browser.workers(), look);
    if (!made) {
        auto make = [file, entry, width] {
            return ffmpeg::make_once(entry, [&]() -> std::optional<fs::path> {
                // Looked up inside the callback, so FFmpeg is needed only when a frame is really
                // to be made.
                const std::string ff = ffmpeg_or(404, "Không có ffmpeg");
                return ffmpeg::take_frame(ff, fs::absolute(file).string(), width, entry,
                                          kThumbTries);
            });
        };
        auto fresh = co_await util::run_blocking(frames, std::move(make));
        made = std::move(fresh);
    }
    if (!made) throw api::HttpError(404, "Không tạo được ảnh xem trước");
    api::Response response = api::file_reply(request, *made, "image/jpeg");
    // 365 days in seconds. Account, path, size and width are all in the query, so a file listed
    // with another size is asked for under another address.
    response.set_header("Cache-Control", "max-age=31536000");
    co_return response;
}

asio::awaitable<api::Response> localize(MediaBrowser& browser, MediaCache& cache,
                                        api::Request& request) {
    const auto in = api::read_body<MediaRef>(request);
    const fs::path file = co_await cache.fetch(*in.account_id, *in.path, in.size);
    // Holds its own copy of the path, since it runs on another thread.
    auto copy = [file] { return _local_copy(file); };
    const fs::path copied = co_await util::run_blocking(browser.workers(), std::move(copy));
    co_return path_reply(copied);
}

// merge uses this too, just for the refusal.
asio::awaitable<std::string> find_ffmpeg(MediaBrowser& browser) {
    auto look = [] { return ffmpeg_or(400, "Không tìm thấy ffmpeg trên máy"); };
    co_return co_await util::run_blocking(browser.workers(), std::move(look));
}

asio::awaitable<api::Response> frame(MediaBrowser& browser, MediaCache& cache,
                                     api::Request& request) {
    const auto in = api::read_body<FrameIn>(request);
    // Nothing is downloaded for a grab that cannot be made.
    const std::string ff = co_await find_ffmpeg(browser);
    const fs::path file = co_await cache.fetch(*in.account_id, *in.path, in.size);
    auto grab = [ff, seek = frame_seek(in.t), file] { return grab_frame(ff, seek, file); };
    const auto [grabbed, error_tail] =
        co_await util::run_blocking(browser.workers(), std::move(grab));
    // The tail is FFmpeg's own error output, and may be empty when it wrote no frame without
    // complaint.
    if (!grabbed) throw api::HttpError(400, "Không bắt được khung hình: " + error_tail);
    co_return path_reply(*grabbed);
}

}  // namespace corvane::allmedia
