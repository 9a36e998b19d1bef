#pragma once

// Reads the JSON object out of a chat reply. Muse is asked for one fenced ```json block, but
// replies wrap it in prose, leave the tag out, put raw line breaks inside strings or leave
// trailing commas; the reader accepts all of that and never throws.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace corvane::writer {

// The reply in a conversation's history events: the texts of the "text" events, in order,
// one line feed between them. Other events (the user's own turn among them) are skipped.
std::string reply_text(const boost::json::array& events);

// The text from the "{" of the first fenced block to the first "}" that only white space
// and a closing fence follow; none when there is no such block.
std::optional<std::string_view> fenced_candidate(std::string_view reply);

// The text from the first "{" to the last "}"; none when there is no such span.
std::optional<std::string_view> outer_candidate(std::string_view reply);

// JSON with raw control characters (line breaks, tabs) accepted inside strings; none when
// the text is not one JSON value.
std::optional<boost::json::value> parse_lenient(std::string_view text);

// Every comma that only white space separates from a following "}" or "]" removed, with
// that white space (inside strings as well).
std::string drop_trailing_commas(std::string_view text);

// The first candidate that parses, as is or without trailing commas; none when neither does.
std::optional<boost::json::object> parse_reply(std::string_view reply);

}  // namespace corvane::writer
