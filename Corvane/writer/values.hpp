#pragma once

// How values read from Muse's JSON become texts. A member that is missing is a null
// pointer, so "missing" and null read alike where the rules say so.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace corvane::writer {

// Missing, null, false, 0, "", [] and {}: the values that count as "not given".
bool is_empty_value(const boost::json::value* v);

// The value as text: "" when empty; a text as it is; an integer in decimal, a real number as
// its shortest round-trip form, true as "true", a list or an object as JSON text.
std::string to_text(const boost::json::value* v);

// Every run of white space (Unicode white space, tabs and line breaks included) becomes one
// blank, and the ends are trimmed.
std::string collapse_space(std::string_view text);

// to_text() on one line.
std::string _one_line(const boost::json::value* v);
std::string _one_line(const boost::json::object& o, std::string_view key);

// The list under `key`; null when it is missing, empty or not a list, which reads as empty.
const boost::json::array* list_or_empty(const boost::json::object& o, std::string_view key);

}  // namespace corvane::writer
