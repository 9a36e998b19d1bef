/*
 * Connects HTTP requests to one shared writer. Each handler reads what it needs from the request,
 * then hands it to a small coroutine that calls the writer and wraps its JSON. Generating text is
 * awaited before the answer, while a film is started with a plain call and followed later by its
 * job id.
 */
#include "api/writer_routes.hpp"

#include "api/http/records.hpp"
#include "api/http/replies.hpp"

#include <boost/asio/this_coro.hpp>

#include <string>
#include <utility>

namespace corvane::api {
namespace {

boost::asio::awaitable<Response> generate(writer::Writer& writer, writer::WriteIn in) {
    // Named before the wait. See docs/DEVELOPING.md, coroutine pitfalls.
    auto writing = writer.generate(std::move(in));
    const boost::json::object reply = co_await std::move(writing);
    co_return json_reply(reply);
}

boost::asio::awaitable<Response> film(writer::Writer& writer, writer::FilmIn f) {
    // The film gets the loop this request runs on.
    const auto loop = co_await boost::asio::this_coro::executor;
    co_return json_reply(writer.film(loop, std::move(f)));
}

// The id is taken by value, since a reference could dangle once the coroutine starts later.
boost::asio::awaitable<Response> film_status(const writer::Writer& writer, std::string jid) {
    co_return json_reply(writer.film_status(jid));
}

}  // namespace

RouteGroup writer_routes(std::shared_ptr<writer::Writer> writer) {
    RouteGroup group("/api/writer");
    // The captured pointer keeps the writer alive; the coroutine itself holds only a reference.
    group.add("POST", "/generate", LoopHandler([writer](Request& request) {
                  return generate(*writer, read_body<writer::WriteIn>(request));
              }));
    group.add("POST", "/film", LoopHandler([writer](Request& request) {
                  return film(*writer, read_body<writer::FilmIn>(request));
              }));
    group.add("GET", "/film/{jid}", LoopHandler([writer](Request& request) {
                  return film_status(*writer, request.param("jid"));
              }));
    return group;
}

}  // namespace corvane::api
