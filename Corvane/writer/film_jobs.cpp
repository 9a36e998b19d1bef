/*
 * Runs film writing in the background and turns its outcome into a record that can be polled. A
 * start puts the record in the registry and the task handle in a separate map under the same id.
 * The coroutine and the registry share the record, so write_film's progress shows up in it
 * directly. When the writing ends, the coroutine sets the final status and removes its own handle,
 * while the record stays.
 */
#include "writer/film_jobs.hpp"

#include "api/http/replies.hpp"
#include "util/errors.hpp"

#include <boost/json/array.hpp>

#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

namespace corvane::writer {
namespace {

namespace json = boost::json;

// The text a failed job keeps: a refusal's own text, else the error behind a fixed prefix.
std::string job_error(std::exception_ptr failure) {
    // Handlers are tried in order, so the general one has to stay last; placed earlier, it would
    // put the prefix on refusals that derive from std::exception.
    try {
        std::rethrow_exception(failure);
    } catch (const ValidationError& refusal) {
        return refusal.what();
    } catch (const api::HttpError& refusal) {
        return api::detail_text(refusal);
    } catch (const std::exception& error) {
        return "Lỗi khi viết phim: " + std::string(error.what());
    }
}

}  // namespace

json::object FilmJob::to_json() const {
    json::object out{{"status", status},
                     {"stage", progress.stage},
                     {"done", progress.done},
                     {"total", progress.total},
                     {"result", progress.result ? json::value(progress.result->to_json())
                                                : json::value(nullptr)},
                     {"error", error},
                     {"warn", progress.warn},
                     {"account_id", account_id},
                     {"ratio", ratio}};
    // The "sessions" key is absent until an outline is accepted, whereas "result" is present from
    // the start as null.
    if (progress.sessions) {
        out["sessions"] = json::array(progress.sessions->begin(), progress.sessions->end());
    }
    return out;
}

std::string FilmJobs::start(boost::asio::any_io_executor loop, FilmIn f, std::string account_id,
                            Ask ask) {
    // Pruning comes before the new job is added, so the new one does not count towards the limit.
    // The predicate tells which jobs are finished and may go.
    jobs_.prune(KEPT_FILM_JOBS, [](const FilmJob& job) { return job.status != "running"; });
    auto job = std::make_shared<FilmJob>();
    job->progress.stage = "Đang bắt đầu…";
    job->account_id = std::move(account_id);
    // Must be read before `f` is moved into the task below.
    job->ratio = f.ratio;
    std::string jid = jobs_.add_now(job);
    tasks_[jid] = util::spawn_task(loop, _film_job(jid, job, std::move(f), std::move(ask)));
    return jid;
}

std::shared_ptr<const FilmJob> FilmJobs::find(const std::string& jid) const {
    return jobs_.find(jid);
}

boost::asio::awaitable<void> FilmJobs::_film_job(std::string jid, std::shared_ptr<FilmJob> job,
                                                 FilmIn f, Ask ask) {
    // Gives the loop a turn first, so start() has stored the handle in `tasks_` before the erase
    // at the end can run. Otherwise a job that failed at once would leave an entry that running()
    // goes on counting.
    co_await util::next_turn();
    const auto failure = co_await util::failure_of([&]() -> boost::asio::awaitable<void> {
        auto writing = write_film(std::move(f), std::move(ask), job->progress);
        co_await std::move(writing);
    }());
    if (failure) {
        job->status = "error";
        job->error = job_error(failure);
    } else {
        job->status = "ok";
    }
    // Cleared on success and on failure alike, so a finished job shows no stage.
    job->progress.stage = "";
    tasks_.erase(jid);
}

boost::asio::awaitable<void> FilmJobs::stop() {
    return util::cancel_and_join(tasks_);
}

}  // namespace corvane::writer
