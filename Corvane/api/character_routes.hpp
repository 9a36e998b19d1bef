#pragma once

#include "api/http/router.hpp"

namespace corvane::api {

// GET and POST /api/characters, POST /api/characters/detect, PATCH and DELETE
// /api/characters/{cid}.
void add_character_routes(Router& router);

}  // namespace corvane::api
