#pragma once

// The errors of the Muse client. Their texts are finished messages for the user.

#include "util/errors.hpp"

#include <string>

namespace corvane::engine::muse {

// A request to Muse could not be made or failed.
class GenerationError : public Error {
public:
    using Error::Error;
};

// The account's Muse page asks for a login: the account must log in again.
class NotLoggedIn : public Error {
public:
    using Error::Error;
};

// Muse finished its turn with text and no file of the kind asked for.
class NoMediaReply : public GenerationError {
public:
    NoMediaReply(const std::string& message, std::string last_reply, bool hopeless)
        : GenerationError(message), last_reply(std::move(last_reply)), hopeless(hopeless) {}

    std::string last_reply;
    // Going on would not help (a usage limit, a refusal).
    bool hopeless;
};

}  // namespace corvane::engine::muse
