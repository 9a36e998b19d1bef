#pragma once

#include "api/hooks.hpp"
#include "api/http/router.hpp"

#include <string>
#include <string_view>

namespace corvane::api {

// The bytes of base64 text as a lenient decoder reads it: characters outside the alphabet
// (line breaks, blanks) are skipped and input after a completing "=" pad is ignored. Throws
// std::invalid_argument for a character outside ASCII and for text that is not whole.
std::string decode_base64(std::string_view text);

// POST /api/refs/upload, /api/refs/pick-files and /api/refs/pick-folder. `hooks` must outlive
// the router.
void add_refs_routes(Router& router, const Hooks& hooks);

}  // namespace corvane::api
