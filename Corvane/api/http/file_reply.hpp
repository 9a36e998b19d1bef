#pragma once

#include "api/http/request.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::api {

// The answer that sends a file: 200 with the whole file, 206 with one byte range, 416 for a
// range that lies outside the file, 304 when the client's copy (by ETag or modification
// time) is current. The file is streamed when sent, never loaded whole. Throws HttpError 404
// when `path` is not a regular file.
Response file_reply(const Request& request, const std::filesystem::path& path,
                    const std::string& content_type);

// Whether an If-None-Match header's list names `etag` (weak or strong, or "*").
bool etag_listed(std::string_view header, std::string_view etag);

}  // namespace corvane::api
