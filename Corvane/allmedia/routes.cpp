#include "allmedia/routes.hpp"

#include "allmedia/conversation_routes.hpp"
#include "allmedia/media_browser.hpp"
#include "allmedia/media_cache.hpp"
#include "allmedia/media_files.hpp"
#include "allmedia/merge_route.hpp"
#include "allmedia/save_route.hpp"
#include "allmedia/send_route.hpp"
#include "api/http/file_reply.hpp"
#include "api/http/media_type.hpp"
#include "api/http/records.hpp"
#include "api/http/replies.hpp"
#include "db/store.hpp"
#include "util/clock.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>

#include <memory>

namespace corvane::allmedia {

struct MediaQuery {
    api::Required<std::string> account_id;
    api::Required<std::string> path;
    std::int64_t size = 0;
};
BOOST_DESCRIBE_STRUCT(MediaQuery, (), (account_id, path, size))

namespace {

// One year: the page never asks again for a file it has shown.
constexpr const char* kCacheForever = "max-age=31536000";

// GET /api/am/accounts: every account in order, disabled and logged-out ones too.
api::Response accounts(const api::Request&) {
    json::array list;
    for (const auto& row : db::q("SELECT id, name, status, enabled FROM accounts ORDER BY seq"))
        list.push_back(row.to_json());
    return api::json_reply(json::object{{"accounts", std::move(list)}});
}

// GET /api/am/media: the cached file, inline only as a picture, a video or sound, and never
// able to run as a page of this origin.
asio::awaitable<api::Response> media(MediaBrowser&, MediaCache& cache, api::Request& request) {
    const auto query = api::read_query<MediaQuery>(request);
    const auto file = co_await cache.fetch(*query.account_id, *query.path, query.size);
    api::Response response = api::file_reply(request, file, api::media_type(file.string()));
    response.set_header("Cache-Control", kCacheForever);
    response.set_header("Content-Security-Policy", "sandbox");
    co_return response;
}

}  // namespace

std::shared_ptr<MediaBrowser> add_routes(api::Router& router, worker::Runner& runner,
                                         boost::asio::any_io_executor workers,
                                         boost::asio::any_io_executor frames) {
    auto browser = std::make_shared<MediaBrowser>(runner, std::move(workers),
                                                  [] { return util::clock::now(); });
    auto cache = std::make_shared<MediaCache>(browser);
    // Each handler holds the browser: the routes keep it for as long as they are served.
    const auto on = [browser](auto handler) {
        return api::LoopHandler(
            [browser, handler](api::Request& request) { return handler(*browser, request); });
    };
    // The routes of conversation files hold the cache too.
    const auto with_files = [browser, cache](auto handler) {
        return api::LoopHandler([browser, cache, handler](api::Request& request) {
            return handler(*browser, *cache, request);
        });
    };
    api::RouteGroup group("/api/am");
    group.add("GET", "/accounts", api::PlainHandler(accounts));
    group.add("GET", "/sessions", on(sessions));
    group.add("GET", "/history", on(history));
    group.add("POST", "/session", on(session_op));
    group.add("POST", "/delete_turn", on(delete_turn));
    group.add("POST", "/open_chrome", on(open_chrome));
    group.add("POST", "/send", on(send));
    group.add("GET", "/media", with_files(media));
    group.add("GET", "/thumb", api::LoopHandler([browser, cache, frames](api::Request& request) {
                  return thumb(*browser, *cache, frames, request);
              }));
    group.add("POST", "/localize", with_files(localize));
    group.add("POST", "/frame", with_files(frame));
    group.add("POST", "/save", with_files(save));
    group.add("POST", "/merge", with_files(merge));
    router.include(group);
    return browser;
}

}  // namespace corvane::allmedia
