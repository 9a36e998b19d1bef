#pragma once

// The message of a continuation task whose account was deleted: its conversation cannot go on.

#include <string_view>

namespace corvane::worker {

inline constexpr std::string_view kAccountGone = "Tài khoản của hội thoại gốc đã bị xoá";

}  // namespace corvane::worker
