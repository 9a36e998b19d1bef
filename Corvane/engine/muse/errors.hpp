#pragma once

// The errors of the Muse client. Their texts are finished messages for the user.

#include "util/errors.hpp"

#include <array>
#include <string>
#include <string_view>

namespace corvane::engine::muse {

// A request to Muse could not be made or failed.
class GenerationError : public Error {
public:
    using Error::Error;
};

// Muse took a message but its answer was lost on the way back: sending it again would make
// Muse run it twice, so the task ends instead of trying again.
class AnswerLost : public GenerationError {
public:
    using GenerationError::GenerationError;
};

// The account's Muse page asks for a login: the account must log in again.
class NotLoggedIn : public Error {
public:
    using Error::Error;
};

// Muse finished its turn with text and no file of the kind asked for.
class NoMediaReply : public GenerationError {
public:
    // Lower-case words of a last reply that asking again cannot change.
    static constexpr std::array<std::string_view, 12> HOPELESS{
        "giới hạn",    "hạn mức",       "limit",          "quota",
        "budget",      "region",        "khu vực",        "not_available",
        "unavailable", "not available", "không khả dụng", "chưa được hỗ trợ"};

    // Hopeless when the last reply, lower-cased, holds one of HOPELESS.
    explicit NoMediaReply(const std::string& message, std::string_view last_reply = {})
        : NoMediaReply(message, std::string(last_reply), is_hopeless(last_reply)) {}
    NoMediaReply(const std::string& message, std::string last_reply, bool hopeless)
        : GenerationError(message), last_reply(std::move(last_reply)), hopeless(hopeless) {}

    static bool is_hopeless(std::string_view last_reply);

    std::string last_reply;
    // Going on would not help (a usage limit, a refusal).
    bool hopeless;
};

}  // namespace corvane::engine::muse
