#pragma once

// The media browser's route group "/api/am".

#include "api/http/router.hpp"
#include "worker/runner.hpp"

#include <boost/asio/any_io_executor.hpp>

namespace corvane::allmedia {

// Makes the media browser (its cache folder included) and adds its routes in their order.
// `runner` must outlive the router; `workers` run the reference packing.
void add_routes(api::Router& router, worker::Runner& runner, boost::asio::any_io_executor workers);

}  // namespace corvane::allmedia
