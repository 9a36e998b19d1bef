#pragma once

#include "api/http/router.hpp"

#include <boost/asio/any_io_executor.hpp>

namespace corvane::api {

// Where the local media routes work: looking and image thumbnails on the workers, video
// frames, which wait for FFmpeg, on threads of their own (Runtime::frames).
struct MediaThreads {
    boost::asio::any_io_executor workers;
    boost::asio::any_io_executor frames;
};

// GET /api/local-image, /api/local-video and /thumb/{rel:path}.
void add_local_media_routes(Router& router, const MediaThreads& threads);

}  // namespace corvane::api
