#pragma once

// The proxy lines that users paste into the proxy store: "ip:port", "ip:port:user:pass",
// "user:pass@ip:port", each optionally after "Label |" and a scheme prefix such as "http://".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::api {

struct ProxyLine {
    std::string label;      // "" when the line has none
    std::string host;       // as written: no case folding
    std::int64_t port = 0;  // any number that fits; the range is checked where it is used
    std::string username;   // "" when none
    std::string password;   // "" when none

    bool operator==(const ProxyLine&) const = default;
};

// The proxy of one line; none for a blank line, a comment ("#" first) or anything that is
// no proxy line, such as a port that is not all digits or too long for a number.
std::optional<ProxyLine> parse_proxy(std::string_view line);

// The lines of a pasted text, broken at LF, CR LF and CR.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace corvane::api
