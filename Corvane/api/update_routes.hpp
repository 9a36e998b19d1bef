#pragma once

#include "api/hooks.hpp"
#include "api/http/router.hpp"
#include "updater/updater.hpp"
#include "worker/runner.hpp"

namespace corvane::api {

// What the update control works with. Everything here must outlive the router.
struct UpdateServices {
    updater::Updater& updater;
    worker::Runner& runner;
    const Hooks& hooks;
};

// The seconds between an applied update's answer and the quit hook, so the page gets the
// answer before the program closes.
inline constexpr double QUIT_DELAY = 0.8;

// GET /api/update/check, GET /api/update/status, POST /api/update/download and
// POST /api/update/apply.
void add_update_routes(Router& router, UpdateServices services);

}  // namespace corvane::api
