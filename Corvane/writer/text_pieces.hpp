#pragma once

// Pieces that several request texts share.

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::writer {

// How a ratio is named in the writer's requests. "4:3" carries no orientation word here,
// unlike in generation messages.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> RATIO_VI{{
    {"9:16", "9:16 dọc"},
    {"16:9", "16:9 ngang"},
    {"1:1", "1:1 vuông"},
    {"4:3", "4:3"},
    {"3:4", "3:4 dọc"},
}};

// The label of RATIO_VI, or the ratio itself.
std::string_view ratio_label(std::string_view ratio);

inline constexpr std::string_view kFence = "```";

// The last line of every request: Muse must answer with text and create nothing.
inline constexpr std::string_view kTextOnly =
    "Đây là yêu cầu VIẾT CHỮ: không tạo ảnh, không tạo video, không hỏi lại.";

// The example of the answer's form, as a fenced json block of three lines.
std::string json_example(std::string_view example);

// The information lines: `idea_label` followed by the trimmed idea, then each optional line
// whose trimmed value is not empty, as label + value + suffix.
struct InfoLine {
    std::string_view label;
    std::string_view value;
    std::string_view suffix = {};
};
std::string info_block(std::string_view idea_label, std::string_view idea,
                       const std::vector<InfoLine>& optional);

}  // namespace corvane::writer
