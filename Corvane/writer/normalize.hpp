#pragma once

// Turns the object read from a reply into a record, keeping what Muse wrote and dropping
// only entries that cannot be used.

#include "writer/records.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace corvane::writer {

// A reply that cannot be used; the text is the short reason the callers quote.
class FormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Entries with a non-empty prompt, in reply order; none is "không có prompt".
PromptList normalize_prompts(const boost::json::object& reply);
// Scenes with a non-empty prompt, in reply order; none is "không có cảnh nào".
ShortScript normalize_script(const boost::json::object& reply);

// A prompt list when `mode` is "prompts", else a script; nothing read is "không đọc được JSON".
Written normalize(const std::optional<boost::json::object>& reply, std::string_view mode);

// The smallest number of usable scenes an outline for n scenes must have.
std::int64_t min_outline_scenes(std::int64_t n);

// The outline with its scenes renumbered from 1; "không đọc được JSON" when nothing was read,
// "dàn ý chỉ có k cảnh" when fewer than min_outline_scenes(n) scenes have a summary.
FilmOutline _norm_outline(const std::optional<boost::json::object>& reply, std::int64_t n);

}  // namespace corvane::writer
