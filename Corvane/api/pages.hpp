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
// (whole seconds) of the files whose addresses in the page carry it (style.css, main.js) in the
// static folder.
std::string page_stamp();

// GET /: the page with its stamp and language written in, never cached.
Response index(const Request& request);

// POST /api/lang with {"lang": "vi" | "en"}.
Response set_lang(const Request& request);

// The interface files, registered last: the names of bundle::interface_files() alone, from the
// embedded files when the build has them, else from the static folder. An address with the
// page's stamp may be kept a day; any other is revalidated on every use.
void add_static_files(Router& router);

}  // namespace corvane::api
