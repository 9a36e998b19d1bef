#pragma once

#include <string>
#include <string_view>

namespace corvane::util {

// One gzip member holding `data`, compressed for speed.
std::string gzip(std::string_view data);

}  // namespace corvane::util
