#pragma once

// Muse conversations as the local API meets them: their ids, read out of pasted links, and
// the address of a conversation's page.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::api {

// A conversation id: a UUID in lower-case text form, 36 characters.
bool is_conversation_id(std::string_view text);

// The first conversation id anywhere in `link`, read in lower case; the rest of the link is
// not looked at.
std::optional<std::string> conversation_id_in(std::string_view link);

// The Muse page of conversation `id`, which must be a conversation id (std::invalid_argument
// otherwise: nothing else may become part of an address).
std::string conversation_url(std::string_view id);

}  // namespace corvane::api
