/*
 * Joins chosen videos into one MP4 by a background merge job. The handler filters the items,
 * checks for FFmpeg, fetches the files, reserves an output name and starts the job, then answers
 * with the job and the relative output path without waiting for the merge to end. The name
 * reservation passes from the handler to the job's end callback, which frees it.
 */
#include "allmedia/merge_route.hpp"

#include "allmedia/media_files.hpp"
#include "allmedia/media_ref.hpp"
#include "allmedia/save_route.hpp"
#include "api/http/replies.hpp"
#include "db/activity_log.hpp"
#include "merger/merge_job.hpp"
#include "merger/output_reservation.hpp"
#include "util/async.hpp"
#include "worker/naming.hpp"

#include <cmath>
#include <memory>
#include <vector>

namespace corvane::allmedia {

namespace fs = std::filesystem;

namespace {

// Built outside the coroutine. See docs/DEVELOPING.md, coroutine pitfalls.
api::Response started_reply(const std::string& job, const std::string& out) {
    return api::json_reply(api::ok({{"job", json::string(job)}, {"out", json::string(out)}}));
}

}  // namespace

asio::awaitable<api::Response> merge(MediaBrowser& browser, MediaCache& cache,
                                     api::Request& request) {
    const auto in = api::read_body<ManyIn>(request);
    std::vector<MediaRef> videos;
    for (const auto& item : *in.items) {
        // Other files are left out without an error, and the chosen order is kept: video, image,
        // video merges the two videos.
        if (worker::counts_as_video(*item.path)) videos.push_back(item);
    }
    if (videos.size() < 2) throw api::HttpError(400, "Chọn ít nhất 2 video để ghép");
    // Only the refusal matters here; it comes before anything is downloaded.
    co_await find_ffmpeg(browser);
    std::vector<std::string> files;
    // Fetched one after another to keep the order. A failed fetch ends the request before a name
    // is reserved.
    for (const auto& video : videos) {
        const fs::path file = co_await cache.fetch(*video.account_id, *video.path, video.size);
        files.push_back(file.string());
    }

    const std::string base =
        worker::merge_base_name(in.name, static_cast<std::time_t>(std::floor(browser.now())));
    auto reserve = [root = worker::output_root(), name = base + ".mp4"] {
        return merger::reserve_free(_out_dir(root), name);
    };
    auto reservation = co_await util::run_blocking(browser.workers(), std::move(reserve));
    // Read before the reservation is moved away below. The log and reply take the name from this
    // path, since reserve_free decides the final one.
    const fs::path out = reservation->path();
    const std::string rel = std::string(OUT_FOLDER) + "/" + out.filename().string();
    const std::string n = std::to_string(files.size());
    db::log("[All Media] Bắt đầu ghép " + n + " video…");
    const std::string job = merger::start(
        files, out.string(),
        [n, rel, reservation = std::move(reservation)](const merger::MergeJob& ended) mutable {
            // Freed whatever the outcome; the file (if any) now holds the name.
            const auto release = std::move(reservation);
            // Any other end state, whatever it is, is logged as an error.
            if (ended.state == "done") {
                db::log("[All Media] ✅ Đã ghép " + n + " video → " + rel);
            } else {
                db::log("[All Media] ❌ Ghép video lỗi: " + ended.error);
            }
        });
    co_return started_reply(job, rel);
}

}  // namespace corvane::allmedia
