#pragma once

#include "api/router.hpp"

namespace corvane::api {

// Pasted links of Muse conversations: POST /api/links/check, then POST /api/continue-link.
void add_link_routes(Router& router);

}  // namespace corvane::api
