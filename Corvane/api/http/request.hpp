#pragma once

// The plain request and response that route handlers see; the server core turns them into
// and out of the wire format.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::api {

using Header = std::pair<std::string, std::string>;

// Header names compare without regard to case, as HTTP wants.
std::optional<std::string_view> find_header(const std::vector<Header>& headers,
                                            std::string_view name);
// How many lines of that name there are.
std::size_t count_headers(const std::vector<Header>& headers, std::string_view name);

struct Request {
    std::string method;                 // "GET", "POST", ...
    std::string target;                 // as sent: path and query, still percent-encoded
    std::vector<std::string> segments;  // the path's segments, decoded
    std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
    std::vector<Header> headers;
    std::string body;
    std::map<std::string, std::string> params;  // path parameters, filled by the router

    std::optional<std::string_view> header(std::string_view name) const {
        return find_header(headers, name);
    }
    // The first value of a query parameter.
    std::optional<std::string_view> query_value(std::string_view name) const;
    const std::string& param(const std::string& name) const { return params.at(name); }
};

struct ParsedTarget {
    std::vector<std::string> segments;
    std::vector<std::pair<std::string, std::string>> query;
};
// Splits a request target into its decoded path segments and query parameters; nullopt
// when it is not a valid origin-form target ("/path?query").
std::optional<ParsedTarget> parse_target(std::string_view target);

// A part of a file sent as the body, read while it is sent.
struct FileSpan {
    std::filesystem::path path;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct Response {
    int status = 200;
    std::vector<Header> headers;
    std::string body;
    std::optional<FileSpan> file;  // when set, the body is this part of the file
    // Close the connection without any answer, as a failing network would.
    bool drop_connection = false;

    void set_header(std::string name, std::string value);
    std::optional<std::string_view> header(std::string_view name) const {
        return find_header(headers, name);
    }
};

}  // namespace corvane::api
