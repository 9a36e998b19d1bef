#pragma once

// The media browser's route group "/api/am".

#include "allmedia/media_browser.hpp"
#include "api/http/router.hpp"
#include "worker/runner.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>

namespace corvane::allmedia {

// Makes the media browser (its cache folder included) and adds its routes in their order;
// gives the browser, which the writer shares. `runner` must outlive the router; `workers` run
// the reference packing, `frames` the thumbnails that wait for FFmpeg.
std::shared_ptr<MediaBrowser> add_routes(api::Router& router, worker::Runner& runner,
                                         boost::asio::any_io_executor workers,
                                         boost::asio::any_io_executor frames);

}  // namespace corvane::allmedia
