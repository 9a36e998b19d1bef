#pragma once

#include "api/http/request.hpp"
#include "api/http/router.hpp"

#include <string>
#include <string_view>

namespace corvane::api {

// The media type of an interface file by its extension (compared in lower case); text types
// also name UTF-8.
std::string media_type_of(std::string_view name);

// "en" when the stored setting `lang` is exactly "en", else "vi".
std::string app_lang();

// The page's stamp: the build's stamp with embedded files, else the newest modification time
// (whole seconds) of the style sheet and the two scripts in the static folder.
std::string page_stamp();

// GET /: the page with its stamp and language written in, never cached.
Response index(const Request& request);

// POST /api/lang with {"lang": "vi" | "en"}.
Response set_lang(const Request& request);

// The interface files, registered last: one-segment names from the embedded files when the
// build has them, else every GET path from the static folder.
void add_static_files(Router& router);

}  // namespace corvane::api
