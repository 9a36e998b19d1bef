#pragma once

// The user-visible texts around a writing request: conversation titles, progress lines,
// refusals and activity-log lines.

#include "writer/records.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::writer {

// The refusal of a prompt-list or script reply that cannot be used, naming the conversation
// by the first 8 characters of its id so the user can read it in All Media.
std::string generate_refusal(std::string_view reason, std::string_view session_id);
// The activity-log line of a finished prompt list or script.
std::string generate_done_log(const Written& result);

inline constexpr std::string_view kOutlineStage = "Đang viết dàn ý, nhân vật và bối cảnh…";

// The title of an outline conversation: the trimmed idea, cut to 60 characters.
std::string outline_title(std::string_view idea);
// The refusal after two outline replies that could not be used.
std::string outline_refusal(std::string_view reason);

// The progress line and the conversation title of one batch of scenes first..last.
std::string batch_stage(std::int64_t first, std::int64_t last, std::size_t number,
                        std::size_t total);
std::string batch_title(std::string_view film_title, std::int64_t first, std::int64_t last);

// The warning naming the scenes still without a prompt; "" when every scene has one.
std::string missing_prompts_warning(const FilmOutline& o);
// The activity-log line of a finished film script.
std::string film_done_log(const FilmOutline& o);

}  // namespace corvane::writer
