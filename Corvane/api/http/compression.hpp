#pragma once

// Large answers travel gzip-compressed to clients that take it: a list of many thousand
// tasks shrinks to a twentieth, and its transfer was most of the time the page waited.

#include "api/http/request.hpp"

#include <string>
#include <string_view>

namespace corvane::api {

// True when an Accept-Encoding value lists gzip without refusing it (q=0).
bool accepts_gzip(std::string_view accept_encoding);

// Compresses the body of a large, complete text answer in place when the request accepts
// gzip, and says so in its headers. Files, pictures, partial and already encoded answers stay
// as they are.
void compress_for(const Request& request, Response& response);

}  // namespace corvane::api
