#pragma once

// The program's name and version. Depends on nothing, so every module, util included, may
// name them.

#include <string_view>

namespace corvane::paths {

inline constexpr std::string_view APP_NAME = "Pivra Video Zelbar";
inline constexpr std::string_view VERSION = "0.3.22";

}  // namespace corvane::paths
