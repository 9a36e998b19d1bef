#pragma once

#include "api/http/router.hpp"

namespace corvane::api {

// The output library: GET /api/library, GET /files/{rel:path} and POST /api/library/delete.
void add_library_routes(Router& router);

}  // namespace corvane::api
