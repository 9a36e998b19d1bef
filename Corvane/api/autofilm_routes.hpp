#pragma once

#include "api/http/router.hpp"
#include "autofilm/autofilm.hpp"
#include "worker/runner.hpp"

#include <memory>

namespace corvane::api {

// The film maker's calls into the local API: the runner's queue, the task action's fresh
// rerun and the merge start, all direct.
std::shared_ptr<autofilm::FilmHost> film_host(worker::Runner& runner);

// POST /api/autofilm, GET /api/autofilm/current, GET /api/autofilm/{jid} and
// POST /api/autofilm/{jid}/stop, in that order.
RouteGroup autofilm_routes(std::shared_ptr<autofilm::AutoFilm> films);

}  // namespace corvane::api
