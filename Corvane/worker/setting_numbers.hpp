#pragma once

#include <cstdint>
#include <string_view>

namespace corvane::worker {

// A setting read as a whole number; an empty value counts as 0. Anything else that is not a
// whole number raises an Error naming the setting.
std::int64_t whole_setting(std::string_view key);

// A setting read as a real number (a time limit in seconds); raises like whole_setting.
double real_setting(std::string_view key);

}  // namespace corvane::worker
