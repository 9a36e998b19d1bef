#pragma once

#include "db/value.hpp"

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::db {

struct SettingDefault {
    std::string_view key;
    std::string_view value;
};

// The built-in defaults, in their order. Booleans are "0" and "1".
inline constexpr std::array<SettingDefault, 14> DEFAULTS{{
    {"output_dir", ""},
    {"account_mode", "rotate"},
    {"max_retries", "1"},
    {"image_timeout", "300"},
    {"video_timeout", "1800"},
    {"chrome_hidden", "1"},
    {"max_parallel_accounts", "0"},
    {"max_total_threads", "8"},
    {"tour_done", "0"},
    {"stats_enabled", "1"},
    {"use_topup", "1"},
    {"vpn_location", "random-us"},
    {"touch_vpn", "1"},
    {"video_when_out", "1"},
}};

// The stored value (even an empty one), else the default, else "". Read at the moment of
// use, so a change applies at once.
std::string get_setting(std::string_view key);

// Stores a text, or a number in its decimal form, replacing an earlier value.
void set_setting(std::string_view key, const Value& value);

// Every default key with its stored value or default, in the defaults' order, followed by
// every stored key that has no default.
std::vector<std::pair<std::string, std::string>> all_settings();

}  // namespace corvane::db
