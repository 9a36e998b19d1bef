#pragma once

#include "api/app.hpp"
#include "api/run_state.hpp"

namespace corvane::api {

// The local API: its hooks and every route in registration order. The database must be
// open; `runner` must outlive the application.
App make_app(const RunState& runner);

}  // namespace corvane::api
