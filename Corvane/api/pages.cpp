#include "api/pages.hpp"

#include "api/http/file_reply.hpp"
#include "api/http/records.hpp"
#include "api/http/replies.hpp"
#include "bundle.hpp"
#include "db/settings.hpp"
#include "paths.hpp"
#include "util/files.hpp"

#include <boost/describe/class.hpp>

#include <algorithm>
#include <array>
#include <map>
#include <optional>

namespace corvane::api {

struct LangIn {
    Required<std::string> lang;
};
BOOST_DESCRIBE_STRUCT(LangIn, (), (lang))

namespace {

namespace fs = std::filesystem;

// The files whose addresses in the page carry its stamp.
constexpr std::array kStampedFiles{"style.css", "main.js"};

const std::map<std::string, std::string, std::less<>>& mime_table() {
    static const std::map<std::string, std::string, std::less<>> table{
        {".js", "application/javascript"},
        {".css", "text/css"},
        {".png", "image/png"},
        {".html", "text/html"},
        {".ico", "image/x-icon"},
    };
    return table;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// The listed interface file that the request's path names exactly, or nullopt. Nothing else
// under the static folder, or outside it, can be reached.
std::optional<std::string> listed_name(const Request& request) {
    std::string name;
    for (const auto& segment : request.segments) {
        if (segment.empty() || segment.find_first_of("/\\") != std::string::npos) return {};
        if (!name.empty()) name += '/';
        name += segment;
    }
    const auto files = bundle::interface_files();
    if (std::find(files.begin(), files.end(), name) == files.end()) return std::nullopt;
    return name;
}

// The modules that the page imports are asked for without the stamp ("/lib/api.js"), so the
// browser must not use its copy unchecked: "no-cache" makes it revalidate on every use, and a
// current copy is answered 304. Only an address with the page's stamp ("?v=", new with every
// build) is kept a day. An import map could stamp the imports instead, but it is an inline
// script, which the page's content policy forbids.
std::string cache_control(const Request& request) {
    return request.query_value("v") ? "max-age=86400" : "no-cache";
}

// A file of the build's table. Its tag is the build's stamp, which changes whenever an
// embedded file does.
Response bundled_file(const Request& request, const std::string& name) {
    // Appended, not joined with "+": GCC 12 at -O3 warns falsely on `"\"" + text`.
    std::string etag(1, '"');
    etag.append(*bundle::STAMP()) += '"';
    Response response;
    response.set_header("Content-Type", media_type_of(name));
    response.set_header("Cache-Control", cache_control(request));
    response.set_header("ETag", etag);
    if (const auto tags = request.header("If-None-Match"); tags && etag_listed(*tags, etag)) {
        response.status = 304;
        return response;
    }
    auto bytes = bundle::get("static/" + name);
    if (!bytes) throw HttpError(404);
    response.body = std::move(*bytes);
    return response;
}

Response interface_file(const Request& request) {
    const auto name = listed_name(request);
    if (!name) throw HttpError(404);
    if (bundle::available()) return bundled_file(request, *name);
    auto response = file_reply(request, paths::get().STATIC / *name, media_type_of(*name));
    response.set_header("Cache-Control", cache_control(request));
    return response;
}

}  // namespace

std::string media_type_of(std::string_view name) {
    const auto found = mime_table().find(util::files::lower_ascii(util::files::extension_of(name)));
    if (found == mime_table().end()) return "application/octet-stream";
    if (found->second.starts_with("text/")) return found->second + "; charset=utf-8";
    return found->second;
}

std::string app_lang() {
    return db::get_setting("lang") == "en" ? "en" : "vi";
}

std::string page_stamp() {
    if (auto stamp = bundle::STAMP()) return *stamp;
    std::int64_t newest = 0;
    for (const char* name : kStampedFiles) {
        const fs::path file = paths::get().STATIC / name;
        const auto status = util::files::status_of(file);
        if (!status) throw std::runtime_error("Thiếu file giao diện " + file.string());
        newest = std::max(newest, status->modified_s);
    }
    return std::to_string(newest);
}

Response index(const Request&) {
    const std::string stamp = page_stamp();
    auto page = bundle::text("static/index.html");
    if (!page) throw std::runtime_error("Thiếu file giao diện index.html");
    replace_all(*page, "__VER__", stamp);
    replace_all(*page, "__LANG__", app_lang());
    Response response;
    response.set_header("Content-Type", "text/html; charset=utf-8");
    response.set_header("Cache-Control", "no-cache");
    response.body = std::move(*page);
    return response;
}

Response set_lang(const Request& request) {
    const auto in = read_body<LangIn>(request);
    if (*in.lang != "vi" && *in.lang != "en") throw HttpError(400, "lang");
    db::set_setting("lang", *in.lang);
    return json_reply(ok());
}

void add_static_files(Router& router) {
    router.add("GET", "/{rest:path}", PlainHandler(interface_file));
}

}  // namespace corvane::api
