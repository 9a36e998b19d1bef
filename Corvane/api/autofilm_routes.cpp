/*
 * Connects automatic film making to the rest of the program in both directions. The host turns a
 * film's needs into calls on the runner and on the functions behind the task and merge routes,
 * while the route group lets the page start, watch and stop films. The route handlers share one
 * AutoFilm and run on the loop.
 */
#include "api/autofilm_routes.hpp"

#include "api/http/records.hpp"
#include "api/http/replies.hpp"
#include "api/merge_routes.hpp"
#include "api/run_control_routes.hpp"

#include <boost/asio/this_coro.hpp>

#include <string>
#include <utility>

namespace corvane::api {
namespace {

// Holds no state besides the runner reference, so the runner must outlive each host made from it.
class LocalFilmHost : public autofilm::FilmHost {
public:
    explicit LocalFilmHost(worker::Runner& runner) : runner_(runner) {}

    void start_queue() override { runner_.queue_changed(); }

    bool dispatching() const override { return runner_.dispatching(); }

    void rerun(const std::vector<std::string>& ids) override {
        // Builds the request in code and takes the path of a "retry" action; the result is not
        // passed on.
        task_action(runner_, ActionIn{{ids}, {"retry"}, true});
    }

    std::size_t stop(const std::vector<std::string>& ids) override { return runner_.stop(ids); }

    autofilm::MergeStarted start_merge(const std::string& project_id,
                                       const std::vector<std::string>& files,
                                       const std::string& name) override {
        // Both values are copied out of the JSON object, which ends with this call. A missing key
        // or a value that is no string throws.
        const auto started = merge_start(MergeIn{{project_id}, {files}, name, "video"});
        return {std::string(started.at("job").as_string()),
                std::string(started.at("out").as_string())};
    }

private:
    worker::Runner& runner_;
};

boost::asio::awaitable<Response> start(autofilm::AutoFilm& films, autofilm::AutoIn f) {
    // The film is started with the executor this coroutine runs on.
    const auto loop = co_await boost::asio::this_coro::executor;
    co_return json_reply(films.start(loop, std::move(f)));
}

boost::asio::awaitable<Response> current(const autofilm::AutoFilm& films) {
    co_return json_reply(films.current());
}

// The id is taken by value, so the coroutine owns it across suspension.
boost::asio::awaitable<Response> status(const autofilm::AutoFilm& films, std::string jid) {
    co_return json_reply(films.status(jid));
}

boost::asio::awaitable<Response> stop(autofilm::AutoFilm& films, std::string jid) {
    // The reply waits until stop_film has completed.
    auto stopping = films.stop_film(std::move(jid));
    const auto stopped = co_await std::move(stopping);
    co_return json_reply(stopped);
}

}  // namespace

std::shared_ptr<autofilm::FilmHost> film_host(worker::Runner& runner) {
    return std::make_shared<LocalFilmHost>(runner);
}

RouteGroup autofilm_routes(std::shared_ptr<autofilm::AutoFilm> films) {
    RouteGroup group("/api/autofilm");
    // The body is read before the coroutine is made, so an unreadable one starts no film.
    group.add("POST", "", LoopHandler([films](Request& request) {
                  return start(*films, read_body<autofilm::AutoIn>(request));
              }));
    // Added ahead of "/{jid}", whose pattern "current" would fit too.
    group.add("GET", "/current", LoopHandler([films](Request&) { return current(*films); }));
    group.add("GET", "/{jid}", LoopHandler([films](Request& request) {
                  return status(*films, request.param("jid"));
              }));
    group.add("POST", "/{jid}/stop", LoopHandler([films](Request& request) {
                  return stop(*films, request.param("jid"));
              }));
    return group;
}

}  // namespace corvane::api
