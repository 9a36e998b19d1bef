#include "api/local_api.hpp"

#include "api/lifecycle.hpp"
#include "api/pages.hpp"
#include "api/status_routes.hpp"

namespace corvane::api {

App make_app(const RunState& runner, boost::asio::any_io_executor workers) {
    App app;
    app.startup = [workers] { return _startup(workers); };
    app.shutdown = _shutdown;
    add_status_routes(app.router, runner);
    app.router.add("POST", "/api/lang", PlainHandler(set_lang));
    app.router.add("GET", "/", PlainHandler(index));
    // The route groups of the media browser, the writer and the film maker go here, before
    // the static files, which take every path left.
    add_static_files(app.router);
    return app;
}

}  // namespace corvane::api
