#pragma once

// The file kinds of the local API, judged by the end of the lower-cased name.

#include "engine/muse/budget.hpp"
#include "util/files.hpp"

#include <array>
#include <string_view>

namespace corvane::api {

inline constexpr std::array<std::string_view, 5> IMG_EXT{".png", ".jpg", ".jpeg", ".webp", ".bmp"};

// True when the lower-cased `path` ends with one of `kinds`.
template <std::size_t N>
bool ends_with_any(std::string_view path, const std::array<std::string_view, N>& kinds) {
    const std::string lower = util::files::lower_ascii(path);
    for (const auto kind : kinds) {
        if (std::string_view(lower).ends_with(kind)) return true;
    }
    return false;
}

inline bool is_image_name(std::string_view path) {
    return ends_with_any(path, IMG_EXT);
}

inline bool is_video_name(std::string_view path) {
    return ends_with_any(path, engine::muse::VIDEO_EXT);
}

}  // namespace corvane::api
