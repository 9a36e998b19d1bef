#pragma once

// Records the Muse client hands to its callers.

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::engine::muse {

// A result file of a Muse conversation. Muse rewrites files under the same name, so a file
// is known by its path and its size together (media_key).
struct MediaItem {
    std::string path;
    std::int64_t bytes = 0;
    std::string kind;  // "image" or "video"
    std::string mime;  // "image/png", "video/mp4", ...

    bool operator==(const MediaItem&) const = default;
};

inline std::string media_key(const MediaItem& item) {
    return item.path + "|" + std::to_string(item.bytes);
}

// An account's quota as the page shows it. Absent numbers are unknown.
struct QuotaInfo {
    std::optional<double> pct;       // percent of the weekly quota used
    std::optional<double> resetsAt;  // weekly reset, seconds since the epoch
    std::string status;
    std::string tier;
    std::string subtitle;
    std::string label;
    std::optional<double> topupTotal;  // top-up tokens in all; absent or 0: none
    std::optional<double> topupBalance;
    std::string topupLabel;
};

}  // namespace corvane::engine::muse
