#include "autofilm/autofilm.hpp"

#include "api/http/replies.hpp"
#include "autofilm/pipeline.hpp"
#include "autofilm/running_films.hpp"
#include "autofilm/script.hpp"
#include "db/store.hpp"
#include "db/task_states.hpp"
#include "util/utf8.hpp"
#include "worker/account_tasks.hpp"

#include <utility>

namespace corvane::autofilm {
namespace {

namespace json = boost::json;

constexpr const char* kUnknownFilm = "Không tìm thấy phiên làm phim (app vừa khởi động lại?)";

// The film's tasks that are still to be sent or running.
std::vector<std::string> unfinished_tasks(const std::string& project_id) {
    std::vector<std::string> ids;
    for (const auto& row : db::q("SELECT id FROM tasks WHERE project_id=? AND status IN (?,?)",
                                 {project_id, db::task_state::queued, db::task_state::running}))
        ids.push_back(row.text("id"));
    return ids;
}

// Built outside the coroutine. See docs/DEVELOPING.md, coroutine pitfalls.
json::object stopped_reply(std::size_t cancelled) {
    return api::ok({{"n", cancelled}});
}

}  // namespace

json::object AutoFilm::start(boost::asio::any_io_executor loop, AutoIn f) {
    // A script counts only with scenes: without them the film would be written from nothing.
    if (util::utf8::strip(*f.idea).empty() && !(f.script && has_scenes(*f.script))) {
        throw api::HttpError(400, "Nhập ý tưởng phim trước");
    }
    if (running() > 0) throw api::HttpError(400, "Đang làm một phim khác — chờ phim đó xong");
    const std::string acc = writer::_pick_account(f.account_id);
    auto j = std::make_shared<AutoFilmJob>();
    j->writing.stage = "Đang bắt đầu…";
    const std::string jid = jobs_.add_now(j);
    j->id = jid;
    running_films::mark(jid, "");
    // The film leaves the running ones however it ends, or every later film would be refused.
    tasks_[jid] = worker::spawn_then(
        loop, _job(std::move(j), std::move(f), writer::ask_with(ask_, acc), host_),
        [this, jid] { tasks_.erase(jid); });
    return api::ok({{"job", json::string(jid)}});
}

json::object AutoFilm::current() const {
    const auto j = jobs_.current();
    return {{"job", j ? json::value(j->to_json(true)) : json::value(nullptr)}};
}

json::object AutoFilm::status(const std::string& jid) const {
    const auto j = jobs_.find(jid);
    if (!j) throw api::HttpError(404, kUnknownFilm);
    return j->to_json(false);
}

boost::asio::awaitable<json::object> AutoFilm::stop_film(std::string jid) {
    const auto j = jobs_.find(jid);
    if (!j) throw api::HttpError(404, kUnknownFilm);
    const auto running = tasks_.find(jid);
    if (j->status != "running" || running == tasks_.end()) {
        throw api::HttpError(400, "Phim này đã kết thúc — không còn gì để dừng");
    }
    const util::TaskHandle film = running->second;
    film.cancel();
    const std::size_t cancelled = host_->stop(unfinished_tasks(j->project_id));
    finish(*j, std::make_exception_ptr(FilmStopped("Đã dừng làm phim theo yêu cầu")));
    // Answered once the film has ended, so a new one may start at once.
    auto ended = film.join();
    co_await std::move(ended);
    co_return stopped_reply(cancelled);
}

boost::asio::awaitable<void> AutoFilm::stop() {
    return util::cancel_and_join(tasks_);
}

}  // namespace corvane::autofilm
