#pragma once

#include "api/hooks.hpp"
#include "api/http/router.hpp"
#include "worker/runner.hpp"

namespace corvane::api {

// The user's settings: GET and POST /api/settings, and POST /api/settings/pick-output, which
// asks `hooks`' folder dialog. Saving the VPN settings reaches the runner's live clients.
void add_settings_routes(Router& router, worker::Runner& runner, const Hooks& hooks);

}  // namespace corvane::api
