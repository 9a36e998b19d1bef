// The guides the program's maker publishes, kept for offline use, and outside links opened in
// the user's own browser.
#include "api/guide_routes.hpp"

#include "api/http/records.hpp"
#include "api/http/replies.hpp"
#include "paths.hpp"
#include "util/diagnostic_log.hpp"
#include "util/files.hpp"
#include "util/http_client.hpp"
#include "util/json_text.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>

#include <cstdlib>

namespace corvane::api {

struct UrlIn {
    Required<std::string> url;
};
BOOST_DESCRIBE_STRUCT(UrlIn, (), (url))

namespace {

namespace json = boost::json;

constexpr double kFetchLimit = 10;

// The page makes each guide's `url` a link: only a web address that the desktop opens stays,
// any other is blanked.
json::value with_web_links(json::value guides) {
    if (auto* list = guides.if_array()) {
        for (auto& item : *list) {
            auto* guide = item.if_object();
            auto* url = guide ? guide->if_contains("url") : nullptr;
            if (url && !(url->is_string() && platform::openable_url(url->get_string()))) *url = "";
        }
    }
    return guides;
}

json::object answer(const json::value& document, bool offline) {
    const auto* record = document.if_object();
    const auto* guides = record ? record->if_contains("guides") : nullptr;
    return {{"guides", guides ? with_web_links(*guides) : json::array()}, {"offline", offline}};
}

void keep(const json::value& document, const std::filesystem::path& cache) {
    util::files::TempFile written(cache.parent_path(),
                                  util::json_text(document, util::kJsonUnicode), ".tmp");
    written.replace(cache);
}

// The cached document, or null when there is none that reads as UTF-8 JSON.
json::value cached(const std::filesystem::path& cache) {
    try {
        return json::parse(util::files::read_whole(cache));
    } catch (const std::exception&) {
        return nullptr;
    }
}

Response open_url(const Request& request, platform::Desktop& desktop) {
    const auto in = read_body<UrlIn>(request);
    if (!platform::openable_url(*in.url)) throw HttpError(400, "Link không hợp lệ");
    desktop.open_url(*in.url);
    return json_reply(ok());
}

}  // namespace

GuidesSource guides_source() {
    const char* setting = std::getenv("PIVRA_GUIDES_URL");
    return {setting && *setting ? std::string(setting) : std::string(DEFAULT_GUIDES_URL),
            paths::get().DATA / "guides.json"};
}

json::value _fetch_guides(const GuidesSource& source) {
    util::http::Options options;
    options.timeout = kFetchLimit;
    options.deadline = kFetchLimit;  // at most this long in all, however the answer trickles
    const json::value document = json::parse(util::http::fetch({.url = source.url}, options));
    try {
        keep(document, source.cache);
    } catch (const std::exception& error) {
        // The fresh list still goes to the page; the next offline answer is an older one.
        util::diag::logger("guides")->error("Không lưu được hướng dẫn: {}", error.what());
    }
    return document;
}

json::object guides_answer(const GuidesSource& source) {
    try {
        const auto document = _fetch_guides(source);
        // A document that is no record has no list: the cache, which holds it, answers.
        if (document.is_object()) return answer(document, false);
    } catch (const std::exception&) {
        // unreachable, refused or unreadable: offline
    }
    return answer(cached(source.cache), true);
}

void add_guide_routes(Router& router, GuideServices services) {
    router.add("GET", "/api/guides", OutsideHandler{[source = services.source](Request&) {
                   return json_reply(guides_answer(source));
               }});
    router.add("POST", "/api/open-url",
               OutsideHandler{[&desktop = services.desktop](Request& request) {
                   return open_url(request, desktop);
               }});
}

}  // namespace corvane::api
