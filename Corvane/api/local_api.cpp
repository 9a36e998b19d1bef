/*
 * Puts the application together: one router filled with the route groups, and the hooks that run
 * at start-up and shut-down. Both hooks share one Background, so what the first starts the second
 * can end. The media browser's routes are added before the writer and the film maker, because its
 * result supplies the chat function both of them use. Shutting down goes the other way, from films
 * to writing jobs to the runner.
 */
#include "api/local_api.hpp"

#include "allmedia/routes.hpp"
#include "api/account_op_routes.hpp"
#include "api/account_routes.hpp"
#include "api/autofilm_routes.hpp"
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
#include "api/settings_routes.hpp"
#include "api/status_routes.hpp"
#include "api/task_routes.hpp"
#include "api/update_routes.hpp"
#include "api/writer_routes.hpp"
#include "platform/desktop.hpp"
#include "updater/updater.hpp"
#include "writer/account_chat.hpp"

#include <memory>
#include <utility>

namespace corvane::api {
namespace {

// Films and film-writing jobs end before the runner whose pages they write through.
boost::asio::awaitable<void> shut_down(worker::Runner& runner,
                                       std::shared_ptr<Background> background,
                                       std::shared_ptr<writer::Writer> writer,
                                       std::shared_ptr<autofilm::AutoFilm> films) {
    // Each step is awaited to its end before the next one is begun. The awaitable gets a name
    // first, which keeps a temporary out of the co_await expression.
    auto ending_films = films->stop();
    co_await std::move(ending_films);
    auto ending_jobs = writer->jobs().stop();
    co_await std::move(ending_jobs);
    // Last, because this stops the runner, then the background work, then the merges. The shared
    // pointers are taken by value, so the coroutine itself keeps the three objects alive until it
    // ends.
    auto ending_rest = _shutdown(runner, *background);
    co_await std::move(ending_rest);
}

}  // namespace

App make_app(const Services& services) {
    App app;
    auto background = std::make_shared<Background>();
    worker::Runner& runner = services.runner;
    // _startup takes the Background by reference, so it is this closure's shared pointer that
    // keeps it alive: the hook must stay in place while its coroutine runs. `workers` is copied,
    // but `runner` is only referred to and must outlive the App.
    app.startup = [&runner, workers = services.workers, background] {
        return _startup(runner, workers, *background);
    };
    add_status_routes(app.router, runner);
    add_project_routes(app.router, runner);
    add_task_routes(app.router, services.tasks, runner);
    add_continue_routes(app.router, services.tasks, runner);
    add_link_routes(app.router, services.tasks, runner);
    add_proxy_routes(app.router, geo_service(), services.workers);
    // After the routes under /api/tasks/{tid}/: no POST /api/tasks/{tid} could take it anyway.
    add_run_control_routes(app.router, runner);
    add_refs_routes(app.router, hooks());
    add_local_media_routes(app.router, {services.workers, services.frames});
    add_merge_routes(app.router);
    add_character_routes(app.router);
    add_library_routes(app.router);
    add_save_open_routes(app.router, {hooks(), platform::desktop()});
    add_settings_routes(app.router, runner, hooks());
    add_account_routes(app.router, runner);
    add_account_op_routes(app.router, runner, geo_service());
    add_guide_routes(app.router, {guides_source(), platform::desktop()});
    add_update_routes(app.router, {updater::instance(), runner, hooks()});
    app.router.add("POST", "/api/lang", PlainHandler(set_lang));
    app.router.add("GET", "/", PlainHandler(index));
    // The route groups of the media browser, the writer and the film maker go here, before
    // the static files, which take every path left.
    const auto media = allmedia::add_routes(app.router, runner, services.workers, services.frames);
    // One chat function serves both the writer and the film maker.
    const auto ask = writer::chat_through(media);
    const auto writer = std::make_shared<writer::Writer>(ask);
    app.router.include(writer_routes(writer));
    const auto films = std::make_shared<autofilm::AutoFilm>(ask, film_host(runner));
    app.router.include(autofilm_routes(films));
    add_static_files(app.router);
    // Set only now, since it needs the writer and the films made just above. Holding them here
    // also keeps them alive as long as the App has its hook.
    app.shutdown = [&runner, background, writer, films] {
        return shut_down(runner, background, writer, films);
    };
    return app;
}

}  // namespace corvane::api
