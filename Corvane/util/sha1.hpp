#pragma once

#include <string>
#include <string_view>

namespace corvane::util {

// The SHA-1 digest of `bytes` as 40 lower-case hexadecimal digits. Used for cache names only.
std::string sha1_hex(std::string_view bytes);

}  // namespace corvane::util
