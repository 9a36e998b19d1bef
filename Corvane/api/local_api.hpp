#pragma once

#include "api/http/app.hpp"
#include "worker/runner.hpp"
#include "worker/task_service.hpp"

#include <boost/asio/any_io_executor.hpp>

namespace corvane::api {

// What the route families are given. Everything here must outlive the application.
struct Services {
    worker::Runner& runner;
    worker::TaskService& tasks;
    // Where the hooks' blocking work goes.
    boost::asio::any_io_executor workers;
    // Where thumbnails wait for FFmpeg's video frames (Runtime::frames).
    boost::asio::any_io_executor frames;
};

// The local API: its hooks and every route in registration order, each route family given
// the services it uses. The database must be open.
App make_app(const Services& services);

}  // namespace corvane::api
