/*
 * Accepts a list of videos, starts a job that joins them, and writes a task row once the job has
 * succeeded. merge_start checks the sources, ffmpeg and the project first, then reserves an output
 * name and hands merger::start a callback that owns both the plan and the reservation. When the
 * job ends, the callback passes the plan to record_result, which logs a failure or adds the
 * finished task. Until then the job is visible only through merge_status, which looks it up by its
 * id.
 */
#include "api/merge_routes.hpp"

#include "api/http/replies.hpp"
#include "api/output_folder.hpp"
#include "db/activity_log.hpp"
#include "db/store.hpp"
#include "db/task_states.hpp"
#include "ffmpeg/ffmpeg.hpp"
#include "merger/merge_job.hpp"
#include "merger/output_reservation.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/join.hpp"
#include "util/json_text.hpp"
#include "util/utf8.hpp"
#include "worker/naming.hpp"

#include <boost/json/array.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <utility>

namespace corvane::api {
namespace {

namespace json = boost::json;

// What the finished job's callback needs, fixed when the route ran.
struct MergePlan {
    std::string project_id;
    std::string kind;
    std::vector<std::string> sources;  // absolute
    std::string out;                   // output-relative
};

// The accepted sources in order, as resolved absolute paths; the first entry that is not an
// ".mp4" file inside the folder refuses the whole request.
std::vector<fs::path> accepted_sources(const fs::path& root,
                                       const std::vector<std::string>& files) {
    // Duplicates are kept: a file listed twice yields two entries and so satisfies the minimum of
    // two sources in merge_start.
    std::vector<fs::path> sources;
    for (const auto& entry : files) {
        // Slashes are changed on a copy, so the refusal below quotes the entry exactly as it was
        // sent.
        std::string rel = entry;
        std::replace(rel.begin(), rel.end(), '\\', '/');
        const auto file = output_file(root, rel);
        if (!file || util::files::lower_ascii(
                         util::files::extension_of(file->filename().string())) != ".mp4") {
            throw HttpError(400, "Không dùng được file: " + entry);
        }
        sources.push_back(*file);
    }
    return sources;
}

// The first free output path of the project's folder, held for this merge until its
// callback has run.
std::pair<std::string, std::shared_ptr<merger::OutputReservation>> reserve_out(
    const fs::path& root, const std::string& folder, const std::string& base) {
    auto held = merger::reserve_free(root / folder, base + ".mp4");
    // The name is read back from the reservation because it can differ from the requested one when
    // that is taken. Braced initialisers are evaluated left to right, so `held` is still set when
    // its path is read.
    return {folder + "/" + held->path().filename().string(), std::move(held)};
}

// Any state other than "done" is only logged and adds no row. The plan must hold at least one
// source for front(), which merge_start ensures by refusing fewer than two. The ratio is probed
// from the first source before the transaction opens, so a throw there leaves the database
// untouched.
void record_result(const MergePlan& plan, const merger::MergeJob& job) {
    if (job.state != "done") {
        db::log("❌ Ghép video lỗi: " + job.error);
        return;
    }
    std::vector<std::string> names;
    for (const auto& source : plan.sources)
        names.push_back(fs::path(source).filename().string());
    const std::string n = std::to_string(plan.sources.size());
    const std::string prompt = "Ghép " + n + " video: " + util::join(names, ", ");
    const std::string ratio = merge_ratio(plan.sources.front());
    // Whole seconds, cut rather than rounded: 12.9 gives "12", and a job without a duration gives
    // "0".
    const std::string seconds =
        std::to_string(static_cast<std::int64_t>(std::trunc(job.duration.value_or(0))));
    const double now = util::clock::now();
    db::transaction([&] {
        // An aggregate without GROUP BY returns one row even when the project has no tasks; `m` is
        // then null and the first task gets seq 1. Reading the maximum inside the transaction ties
        // it to the insert that uses it.
        const auto top =
            db::one("SELECT MAX(seq) m FROM tasks WHERE project_id=?", {plan.project_id});
        const std::int64_t seq = top->opt_integer("m").value_or(0) + 1;
        db::x(
            "INSERT INTO tasks(id, project_id, seq, kind, prompt, ratio, refs, status, progress, "
            "message, outputs, origin, created_at, updated_at) "
            "VALUES(?,?,?,?,?,?,'[]',?,100,?,?,'merge',?,?)",
            {db::new_id(), plan.project_id, seq, plan.kind == "remix" ? "remix" : "video", prompt,
             ratio, db::task_state::done, "Ghép xong · " + seconds + " giây",
             util::json_text(json::array{json::string(plan.out)}, util::kJsonAscii), now, now});
    });
    db::log("✅ Đã ghép " + n + " video → " + plan.out + " (" + seconds + " giây)");
}

Response merge_status(const Request& request) {
    const auto job = merger::job(request.param("jid"));
    if (!job) throw HttpError(404, "Không có lượt ghép này");
    return json_reply(job->to_json());
}

}  // namespace

// Picks the row with the smallest absolute difference in width / height: 1080 by 1350 gives 0.8,
// which is 0.05 from 3:4 and 0.2 from 1:1, so the answer is "3:4". The strict comparison leaves a
// tie with the earlier row. A zero side returns early, which also avoids dividing by zero.
std::string ratio_of_size(int width, int height) {
    static const std::array<std::pair<const char*, double>, 5> table{{
        {"9:16", 0.5625},
        {"16:9", 16.0 / 9.0},
        {"1:1", 1.0},
        {"4:3", 4.0 / 3.0},
        {"3:4", 0.75},
    }};
    if (width == 0 || height == 0) return "9:16";
    const double r = static_cast<double>(width) / height;
    const auto* best = &table.front();
    for (const auto& row : table) {
        if (std::abs(row.second - r) < std::abs(best->second - r)) best = &row;
    }
    return best->first;
}

std::string merge_ratio(const std::string& path) {
    const auto ff = ffmpeg::ffmpeg_path();
    if (!ff) throw std::runtime_error("Không tìm thấy ffmpeg trên máy");
    const auto info = ffmpeg::probe(*ff, path);
    // A dimension the probe could not read becomes 0, which ratio_of_size answers with "9:16".
    return ratio_of_size(info.w.value_or(0), info.h.value_or(0));
}

json::object merge_start(const MergeIn& m) {
    const fs::path root = resolved_output_root();
    const auto sources = accepted_sources(root, *m.files);
    if (sources.size() < 2) throw HttpError(400, "Chọn ít nhất 2 video để ghép");
    if (!ffmpeg::ffmpeg_path()) throw HttpError(400, "Không tìm thấy ffmpeg trên máy");
    const auto project = db::one("SELECT name FROM projects WHERE id=?", {*m.project_id});
    if (!project) throw HttpError(404, "Không có dự án");

    const std::string folder = worker::project_folder(project->text("name"));
    const std::string base =
        worker::merge_base_name(m.name, static_cast<std::time_t>(std::floor(util::clock::now())));
    // Reserved only after every check above has passed, so a refused request never holds a name.
    auto [out, reservation] = reserve_out(root, folder, base);

    // Shared between this call, which still passes its sources to merger::start, and the callback,
    // which reads it when the job ends.
    auto plan = std::make_shared<MergePlan>(MergePlan{*m.project_id, m.kind, {}, out});
    for (const auto& source : sources)
        plan->sources.push_back(source.string());
    db::log("Bắt đầu ghép " + std::to_string(sources.size()) + " video…");
    const std::string job = merger::start(
        plan->sources, (root / out).string(),
        [plan, reservation = std::move(reservation)](const merger::MergeJob& ended) mutable {
            // Freed whatever the outcome; the file (if any) now holds the name.
            const auto release = std::move(reservation);
            record_result(*plan, ended);
        });
    return ok({{"job", json::string(job)}, {"out", json::string(out)}});
}

void add_merge_routes(Router& router) {
    router.add("POST", "/api/merge", PlainHandler([](Request& request) {
                   return json_reply(merge_start(read_body<MergeIn>(request)));
               }));
    router.add("GET", "/api/merge/{jid}", PlainHandler(merge_status));
}

}  // namespace corvane::api
