// The interface's control of the self-update: the updater does the work; these routes decide
// when it may, and close the program once a new build has been installed and started.
#include "api/update_routes.hpp"

#include "api/http/replies.hpp"
#include "db/activity_log.hpp"
#include "util/clock.hpp"
#include "util/errors.hpp"
#include "version.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace corvane::api {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

Response update_check(updater::Updater& updater) {
    updater::UpdateCheckResult result;
    try {
        result = updater.check();
    } catch (const std::exception& error) {
        throw HttpError(502, std::string("Không kiểm tra được bản mới: ").append(error.what()));
    }
    json::object answer{{"ok", true}};
    for (auto& [key, value] : result.to_json())
        answer[key] = value;
    return json_reply(answer);
}

Response update_status(const updater::Updater& updater) {
    const updater::UpdateState state = updater.state();
    json::object answer;
    answer["state"] = state.state;
    answer["progress"] = state.progress;
    answer["message"] = state.message;
    answer["checked_at"] = state.checked_at;
    answer["version"] = state.latest ? json::value(state.latest->version) : json::value(nullptr);
    answer["notes"] = state.latest ? state.latest->notes : "";
    answer["current"] = paths::VERSION;
    return json_reply(answer);
}

Response update_download(updater::Updater& updater) {
    try {
        updater.start_download();
    } catch (const Error& refusal) {
        throw HttpError(400, refusal.what());
    }
    return json_reply(ok());
}

asio::awaitable<void> quit_later(Hooks::QuitApp quit) {
    co_await util::clock::sleep(QUIT_DELAY);
    try {
        quit();
    } catch (const std::exception&) {
        // the hook's own business; the program goes on serving
    }
}

// Runs on the loop from start to end without giving it up: no dispatcher pass, task step or
// other loop work runs while the program's files are replaced.
asio::awaitable<Response> update_apply(UpdateServices services) {
    if (services.updater.state().state != "ready") {
        throw HttpError(400, "Chưa tải xong bản cập nhật");
    }
    if (!services.runner.active().empty()) {
        throw HttpError(400, "Đang có tác vụ chạy — bấm Dừng hoặc đợi chạy xong rồi cập nhật");
    }
    services.runner.stop_dispatching();
    try {
        services.updater.apply_and_restart();
    } catch (const std::exception& error) {
        throw HttpError(500, std::string("Không thay được file: ").append(error.what()));
    }
    db::log("[CẬP NHẬT] Đã cài bản mới, đang mở lại app…");
    if (auto quit = services.hooks.quit_app()) {
        const auto loop = co_await asio::this_coro::executor;
        asio::co_spawn(loop, quit_later(std::move(quit)), asio::detached);
    }
    co_return json_reply(ok());
}

}  // namespace

void add_update_routes(Router& router, UpdateServices services) {
    router.add("GET", "/api/update/check", OutsideHandler{[&updater = services.updater](Request&) {
                   return update_check(updater);
               }});
    router.add("GET", "/api/update/status", PlainHandler([&updater = services.updater](Request&) {
                   return update_status(updater);
               }));
    router.add(
        "POST", "/api/update/download",
        PlainHandler([&updater = services.updater](Request&) { return update_download(updater); }));
    router.add("POST", "/api/update/apply",
               LoopHandler([services](Request&) { return update_apply(services); }));
}

}  // namespace corvane::api
