#pragma once

#include "api/app.hpp"
#include "api/run_state.hpp"

#include <boost/asio/any_io_executor.hpp>

namespace corvane::api {

// The local API: its hooks and every route in registration order. The database must be
// open; `runner` must outlive the application. The hooks' blocking work goes to `workers`.
App make_app(const RunState& runner, boost::asio::any_io_executor workers);

}  // namespace corvane::api
