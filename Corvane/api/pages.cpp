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

namespace corvane::api {

struct LangIn {
    Required<std::string> lang;
};
BOOST_DESCRIBE_STRUCT(LangIn, (), (lang))

namespace {

namespace fs = std::filesystem;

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

Response bundled_file(const Request& request) {
    const std::string& name = request.param("name");
    if (name.starts_with("_")) throw HttpError(404);
    auto bytes = bundle::get("static/" + name);
    if (!bytes) throw HttpError(404);
    Response response;
    response.set_header("Content-Type", media_type_of(name));
    response.set_header("Cache-Control", "max-age=86400");
    response.body = std::move(*bytes);
    return response;
}

// A file of the static folder; a folder stands for its "index.html". Anything that could
// lead outside the folder is not found.
Response folder_file(const Request& request) {
    const fs::path root = paths::get().STATIC;
    fs::path path = root;
    for (const auto& segment : request.segments) {
        if (segment == ".." || segment == "." ||
            segment.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
            throw HttpError(404);
        }
        if (!segment.empty()) path /= segment;
    }
    std::error_code ec;
    if (fs::is_directory(path, ec)) path /= "index.html";
    if (!util::files::is_inside(path, root)) throw HttpError(404);
    return file_reply(request, path, media_type_of(path.filename().string()));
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
    for (const char* name : {"style.css", "app.js", "i18n.js"}) {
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
    if (bundle::available()) {
        router.add("GET", "/{name}", PlainHandler(bundled_file));
    } else {
        router.add("GET", "/{rest:path}", PlainHandler(folder_file));
    }
}

}  // namespace corvane::api
