#include "autofilm/autofilm.hpp"

#include "api/http/replies.hpp"
#include "autofilm/pipeline.hpp"
#include "autofilm/script.hpp"
#include "util/utf8.hpp"
#include "worker/account_tasks.hpp"

#include <utility>

namespace corvane::autofilm {
namespace {

namespace json = boost::json;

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
    if (!j) throw api::HttpError(404, "Không tìm thấy phiên làm phim (app vừa khởi động lại?)");
    return j->to_json(false);
}

boost::asio::awaitable<void> AutoFilm::stop() {
    return util::cancel_and_join(tasks_);
}

}  // namespace corvane::autofilm
