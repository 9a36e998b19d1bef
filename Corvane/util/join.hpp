#pragma once

#include <span>
#include <string>
#include <string_view>

namespace corvane::util {

// The items in order with `separator` between them.
inline std::string join(std::span<const std::string> items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += separator;
        out += items[i];
    }
    return out;
}

}  // namespace corvane::util
