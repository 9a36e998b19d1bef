#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace corvane::worker {

// The kinds of Muse task.
inline constexpr std::array<std::string_view, 3> KINDS{"image", "video", "remix"};

inline bool is_kind(std::string_view kind) {
    return std::find(KINDS.begin(), KINDS.end(), kind) != KINDS.end();
}

}  // namespace corvane::worker
