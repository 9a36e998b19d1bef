// The proxy line grammar, line by line.
#include "api/proxy_lines.hpp"

#include <gtest/gtest.h>

namespace corvane::api {
namespace {

// Pins down how one line of text becomes a proxy entry or is refused, and how a block of text is
// cut into lines. The parsing cases run from a table in which an empty optional means the line
// yields no proxy, whether it is blank, a comment or malformed.
struct LineCase {
    const char* what;
    const char* line;
    std::optional<ProxyLine> expected;
};

// Takes the label last so that most cases can omit it, then puts it first, where ProxyLine's
// initialisation expects it.
ProxyLine proxy(std::string host, std::int64_t port, std::string username = "",
                std::string password = "", std::string label = "") {
    return ProxyLine{std::move(label), std::move(host), port, std::move(username),
                     std::move(password)};
}

TEST(ProxyLines, EveryFormAndEveryRefusal) {
    // The label ends at the first bar, and one scheme is dropped. The credentials form is tried
    // before the colon form and splits at the last @, then at the first colon: "h:1:an:pw@x:99"
    // gives host x, port 99, user h, password "1:an:pw". If its port overflows, the line is
    // refused with no fallback to the colon form. Ports need only be digits that fit a signed
    // 64-bit integer, so 0 and 70000 pass while 9223372036854775808, one past the maximum, does
    // not.
    const LineCase cases[] = {
        {"blank", " \t ", std::nullopt},
        {"comment", "  # 1.2.3.4:80", std::nullopt},
        {"host and port", "1.2.3.4:8080", proxy("1.2.3.4", 8080)},
        {"trimmed", "\t 1.2.3.4:8080  ", proxy("1.2.3.4", 8080)},
        {"colon form", "1.2.3.4:8080:an:pw", proxy("1.2.3.4", 8080, "an", "pw")},
        {"password keeps colons", "h:1:an:p:w:x", proxy("h", 1, "an", "p:w:x")},
        {"user without password", "h:1:an", proxy("h", 1, "an", "")},
        {"empty user, password set", "h:1::pw", proxy("h", 1, "", "pw")},
        {"credentials form", "an:pw@proxy.example:3128", proxy("proxy.example", 3128, "an", "pw")},
        {"credentials without colon", "an@h:3128", proxy("h", 3128, "an", "")},
        {"credentials holding @ and :", "an:p@ss:w@rd@h:3128", proxy("h", 3128, "an", "p@ss:w@rd")},
        {"credentials form goes first", "h:1:an:pw@x:99", proxy("x", 99, "h", "1:an:pw")},
        {"label", " Nhà | 1.2.3.4:80:an:pw", proxy("1.2.3.4", 80, "an", "pw", "Nhà")},
        {"label with credentials form", "VN 1|an:p@ss@h:81", proxy("h", 81, "an", "p@ss", "VN 1")},
        {"second bar stays", "a|b|h:1", proxy("b|h", 1, "", "", "a")},
        {"scheme dropped", "http://1.2.3.4:80", proxy("1.2.3.4", 80)},
        {"socks scheme dropped", "x | socks5://an:pw@h:1080", proxy("h", 1080, "an", "pw", "x")},
        {"scheme only once", "http://http://h:1", std::nullopt},
        {"scheme needs word characters", "ht-tp://h:1", std::nullopt},
        {"host alone", "1.2.3.4", std::nullopt},
        {"nothing after colon", "1.2.3.4:", std::nullopt},
        {"port with a letter", "1.2.3.4:80a", std::nullopt},
        {"port with a blank", "1.2.3.4: 80", std::nullopt},
        {"bracketed IPv6", "[::1]:8080", std::nullopt},
        {"label with nothing after", "Tên |  ", std::nullopt},
        {"empty host", ":8080", proxy("", 8080)},
        {"leading zeros drop", "h:0080", proxy("h", 80)},
        {"port 0 kept", "h:0", proxy("h", 0)},
        {"port above 65535 kept", "h:70000", proxy("h", 70000)},
        {"largest stored number", "h:9223372036854775807", proxy("h", 9223372036854775807)},
        {"port too long for a number", "h:9223372036854775808", std::nullopt},
        {"credentials port too long", "h:1:a:b@h:99999999999999999999", std::nullopt},
        {"pieces are not trimmed", " h :1: an :pw", proxy("h ", 1, " an ", "pw")},
    };
    for (const auto& c : cases) {
        // Compares whole optionals, so a refused line and a wrong field both fail here.
        EXPECT_EQ(parse_proxy(c.line), c.expected) << c.what << ": " << c.line;
    }
}

TEST(ProxyLines, SplitsAtEveryKindOfLineBreak) {
    EXPECT_EQ(split_lines("a\nb\r\nc\rd"), (std::vector<std::string_view>{"a", "b", "c", "d"}));
    // "\r\n" counts as one break, so "b\r\r\n" holds two: the lone "\r" ends "b" and the pair ends
    // an empty line. A break at the very end adds no further line.
    EXPECT_EQ(split_lines("a\n\nb\r\r\n"), (std::vector<std::string_view>{"a", "", "b", ""}));
    EXPECT_TRUE(split_lines("").empty());
}

}  // namespace
}  // namespace corvane::api
