#pragma once

// The text of a generation request and the page call that sends a message.

#include "engine/muse/attachment.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::engine::muse {

// How an aspect ratio is named in the request line.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> RATIO_VI{{
    {"9:16", "9:16 dọc"},
    {"16:9", "16:9 ngang"},
    {"1:1", "1:1 vuông"},
    {"4:3", "4:3 ngang"},
    {"3:4", "3:4 dọc"},
}};

// One line naming the kind of request and the ratio, then the prompt without surrounding
// white space. The references travel as attachments and never change the text.
std::string build_message(std::string_view kind, std::string_view prompt, std::string_view ratio);

// "window.__cv.send(text, attachments, session)" as plain ASCII, built in one buffer: the
// attachments' data makes it several megabytes.
std::string send_expression(std::string_view text, const std::vector<Attachment>& atts,
                            const std::optional<std::string>& session_id);

}  // namespace corvane::engine::muse
