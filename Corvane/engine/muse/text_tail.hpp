#pragma once

#include "util/utf8.hpp"

#include <string>
#include <string_view>

namespace corvane::engine::muse {

// The last `count` code points of `text`.
inline std::string last_chars(std::string_view text, std::size_t count) {
    const std::u32string points = util::utf8::to_u32(text);
    if (points.size() <= count) return std::string(text);
    return util::utf8::from_u32(std::u32string_view(points).substr(points.size() - count));
}

}  // namespace corvane::engine::muse
