/*
 * Searches and edits lists of name and value pairs, and splits a request target into such data.
 * Header names match in any ASCII case, query names only exactly, and the first match wins. The
 * views returned point into the list, so they last only while its entry is unchanged.
 */
#include "api/http/request.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>

namespace corvane::api {
namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        // Folds A to Z by hand, so the result does not depend on the locale.
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

}  // namespace

std::optional<std::string_view> find_header(const std::vector<Header>& headers,
                                            std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (equal_ignoring_case(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

std::size_t count_headers(const std::vector<Header>& headers, std::string_view name) {
    return static_cast<std::size_t>(std::ranges::count_if(
        headers, [name](const Header& header) { return equal_ignoring_case(header.first, name); }));
}

std::optional<std::string_view> Request::query_value(std::string_view name) const {
    for (const auto& [key, value] : query) {
        if (key == name) return std::string_view(value);
    }
    return std::nullopt;
}

std::optional<ParsedTarget> parse_target(std::string_view target) {
    // The target must begin with "/", so a full URL gives nullopt. Splitting comes before
    // decoding: "/a%2Fb/c?q=x%20y" gives the segments "a/b" and "c", and `q` with "x y".
    auto url = boost::urls::parse_origin_form(target);
    if (!url) return std::nullopt;
    ParsedTarget parsed;
    for (auto segment : url->segments())
        parsed.segments.emplace_back(segment);
    for (auto param : url->params())
        parsed.query.emplace_back(param.key, param.value);
    return parsed;
}

void Response::set_header(std::string name, std::string value) {
    // Overwrites the first match and keeps its spelling, so setting a header again does not add a
    // second line.
    for (auto& [key, existing] : headers) {
        if (equal_ignoring_case(key, name)) {
            existing = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::move(name), std::move(value));
}

}  // namespace corvane::api
