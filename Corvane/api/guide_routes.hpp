#pragma once

#include "api/http/router.hpp"
#include "platform/desktop.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::api {

inline constexpr std::string_view DEFAULT_GUIDES_URL =
    "https://corvane.invalid/api/pivra_guides.php";

// The guides endpoint, and where the last document it gave is kept.
struct GuidesSource {
    std::string url;              // GUIDES_URL
    std::filesystem::path cache;  // GUIDES_CACHE
};

// PIVRA_GUIDES_URL when set and not empty, else the built-in address; the cache is
// "guides.json" in the data folder. Read once, when the local API is made.
GuidesSource guides_source();

// Downloads the guides document and returns it; throws on a failed request, an error status
// or a body that is not UTF-8 JSON. The document is kept in the cache, through a temporary
// file; a cache that cannot be written is logged and does not fail the fetch.
boost::json::value _fetch_guides(const GuidesSource& source);

// {"guides": [...], "offline": flag}: the fresh list, else the cached one, else an empty one.
// Blocking; never throws for the endpoint or the cache.
boost::json::object guides_answer(const GuidesSource& source);

struct GuideServices {
    GuidesSource source;
    platform::Desktop& desktop;  // must outlive the router
};

// GET /api/guides and POST /api/open-url.
void add_guide_routes(Router& router, GuideServices services);

}  // namespace corvane::api
