#pragma once

#include <string>
#include <string_view>

namespace corvane::api {

// The media type a file made elsewhere is served with, by its extension in any case: images,
// videos and sound by their types, anything else as bytes, so that nothing it holds runs as
// a page of this origin.
std::string media_type(std::string_view name);

}  // namespace corvane::api
