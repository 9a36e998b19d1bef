#pragma once

// The byte budgets of one Muse message's attachments. The local API checks a prompt's
// references against them before it creates a task, and the Muse client packs the message by
// them, so both read the same values here.

#include "util/files.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::engine::muse {

// Every attachment of one message together.
inline constexpr std::int64_t REF_BUDGET = 10485760;
// The reference video of a message.
inline constexpr std::int64_t VIDEO_BUDGET = 6291456;
// The images of a message that also carries a reference video.
inline constexpr std::int64_t IMG_BUDGET_WITH_VIDEO = REF_BUDGET - VIDEO_BUDGET;

inline constexpr std::array<std::string_view, 5> VIDEO_EXT{".mp4", ".mov", ".webm", ".m4v", ".mkv"};

// A reference video, told by the name alone; the file is not looked at.
inline bool is_video(std::string_view path) {
    const std::string lower = util::files::lower_ascii(path);
    for (const auto ext : VIDEO_EXT) {
        if (std::string_view(lower).ends_with(ext)) return true;
    }
    return false;
}

}  // namespace corvane::engine::muse
