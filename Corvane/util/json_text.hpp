#pragma once

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace corvane::util {

// How JSON text is written. The stored and exchanged texts follow Python's json.dumps:
// its separators, and either \uXXXX escapes (lower-case hex, surrogate pairs) or raw UTF-8.
struct JsonStyle {
    std::string_view item_separator;
    std::string_view key_separator;
    bool ascii_only;
};

// ", " and ": " with every non-ASCII character escaped: `outputs`, `images`.
inline constexpr JsonStyle kJsonAscii{", ", ": ", true};
// ", " and ": " with non-ASCII kept: `refs`.
inline constexpr JsonStyle kJsonUnicode{", ", ": ", false};
// No blanks, non-ASCII kept: replies of the local API.
inline constexpr JsonStyle kJsonCompact{",", ":", false};

std::string json_text(const boost::json::value& value, const JsonStyle& style);
// json_text() written onto the end of `out`.
void append_json(std::string& out, const boost::json::value& value, const JsonStyle& style);
// The JSON text of one string, onto the end of `out`.
void append_json_string(std::string& out, std::string_view text, const JsonStyle& style);

// A real number as Python's repr() writes it: shortest round trip, "1.0", "1e+16".
std::string python_float(double value);

}  // namespace corvane::util
