#include "api/local_api.hpp"

#include "allmedia/routes.hpp"
#include "api/character_routes.hpp"
#include "api/continue_routes.hpp"
#include "api/guide_routes.hpp"
#include "api/hooks.hpp"
#include "api/library_routes.hpp"
#include "api/lifecycle.hpp"
#include "api/link_routes.hpp"
#include "api/local_media_routes.hpp"
#include "api/merge_routes.hpp"
#include "api/pages.hpp"
#include "api/project_routes.hpp"
#include "api/proxy_routes.hpp"
#include "api/refs_routes.hpp"
#include "api/run_control_routes.hpp"
#include "api/save_open_routes.hpp"
#include "api/status_routes.hpp"
#include "api/task_routes.hpp"
#include "api/update_routes.hpp"
#include "platform/desktop.hpp"
#include "updater/updater.hpp"

#include <memory>

namespace corvane::api {

App make_app(const Services& services) {
    App app;
    auto background = std::make_shared<Background>();
    worker::Runner& runner = services.runner;
    app.startup = [&runner, workers = services.workers, background] {
        return _startup(runner, workers, *background);
    };
    app.shutdown = [&runner, background] { return _shutdown(runner, *background); };
    add_status_routes(app.router, runner);
    add_project_routes(app.router, runner);
    add_task_routes(app.router, services.tasks, runner);
    add_continue_routes(app.router, services.tasks, runner);
    add_link_routes(app.router, services.tasks, runner);
    add_proxy_routes(app.router, geo_service());
    // After the routes under /api/tasks/{tid}/: no POST /api/tasks/{tid} could take it anyway.
    add_run_control_routes(app.router, runner);
    add_refs_routes(app.router, hooks());
    add_local_media_routes(app.router);
    add_merge_routes(app.router);
    add_character_routes(app.router);
    add_library_routes(app.router);
    add_save_open_routes(app.router, {hooks(), platform::desktop()});
    add_guide_routes(app.router, {guides_source(), platform::desktop(), services.workers});
    add_update_routes(app.router, {updater::instance(), runner, hooks(), services.workers});
    app.router.add("POST", "/api/lang", PlainHandler(set_lang));
    app.router.add("GET", "/", PlainHandler(index));
    // The route groups of the media browser, the writer and the film maker go here, before
    // the static files, which take every path left.
    allmedia::add_routes(app.router, runner, services.workers);
    add_static_files(app.router);
    return app;
}

}  // namespace corvane::api
