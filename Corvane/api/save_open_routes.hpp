#pragma once

#include "api/hooks.hpp"
#include "api/http/router.hpp"
#include "platform/desktop.hpp"

namespace corvane::api {

// What save-as and open hand the user's desktop over to.
struct DesktopServices {
    const Hooks& hooks;
    platform::Desktop& desktop;
};

// POST /api/save-as and POST /api/open. `services` must outlive the router.
void add_save_open_routes(Router& router, DesktopServices services);

}  // namespace corvane::api
