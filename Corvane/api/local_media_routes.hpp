#pragma once

#include "api/http/router.hpp"

namespace corvane::api {

// GET /api/local-image, /api/local-video and /thumb/{rel:path}.
void add_local_media_routes(Router& router);

}  // namespace corvane::api
