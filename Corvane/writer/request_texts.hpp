#pragma once

// The request texts of prompt lists and short-video scripts, and the rule line about saved
// characters that the film outline shares. Fixed pieces are NFC; values from the request
// go in as they are.

#include "characters/characters.hpp"
#include "writer/requests.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::writer {

// The rules block, with "{sound}" and "{chars}" to fill in.
extern const std::string_view COMMON_RULES;

// One more line of a rules block naming the saved characters among `names` (exact names, in
// the order they were created), starting with a line break; "" when none matches.
std::string _char_rule(const std::vector<std::string>& names,
                       const std::vector<characters::CharacterRow>& saved);
// The same against the saved characters; reads nothing when `names` is empty.
std::string _char_rule(const std::vector<std::string>& names);

// The number of prompts or scenes asked for: 0 counts as 5, then held within 1..12.
std::int64_t prompt_count(std::int64_t count);

// The request for a prompt list (mode "prompts") or else a short-video script.
std::string build_request(const WriteIn& in, std::string_view char_rule);
std::string build_request(const WriteIn& in);

}  // namespace corvane::writer
