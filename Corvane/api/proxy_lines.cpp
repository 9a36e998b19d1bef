/*
 * Turns pasted text into proxy records by shape alone: no name is looked up and no port range is
 * checked. A line is stripped, loses its optional label and scheme, and is then read in one of two
 * forms, chosen by whether the credentials shape fits. The helpers pass views into one local
 * string of the parser, and text is copied only when it enters the record. The line splitter
 * returns views too, valid only while the caller's text lives.
 */
#include "api/proxy_lines.hpp"

#include "util/utf8.hpp"

#include <charconv>

namespace corvane::api {
namespace {

bool is_ascii_digits(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Digits only, and small enough for a stored integer.
std::optional<std::int64_t> port_of(std::string_view text) {
    // Tested first because from_chars would accept a leading minus sign. What it can still report
    // is overflow; "70000" passes here.
    if (!is_ascii_digits(text)) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A leading "word://" (letters, digits or "_" of any script), removed once: every proxy in
// the store is spoken to as an HTTP proxy, whatever scheme the line names.
std::string_view without_scheme(std::string_view rest) {
    const auto mark = rest.find("://");
    if (mark == std::string_view::npos || mark == 0) return rest;
    const std::u32string scheme = util::utf8::to_u32(rest.substr(0, mark));
    for (const char32_t c : scheme) {
        if (!util::utf8::is_word_char(c)) return rest;
    }
    return rest.substr(mark + 3);
}

// The parts of "credentials@host:port", the credentials running to the last "@" and the
// host holding neither "@" nor ":"; none when the text has another shape.
struct CredentialsParts {
    std::string_view credentials, host, port;
};
std::optional<CredentialsParts> credentials_parts(std::string_view rest) {
    // The last "@" splits, so "u:p@ss@h:80" keeps "u:p@ss" as credentials.
    const auto at = rest.rfind('@');
    if (at == std::string_view::npos || at == 0) return std::nullopt;
    const std::string_view address = rest.substr(at + 1);
    const auto colon = address.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view port = address.substr(colon + 1);
    if (!is_ascii_digits(port)) return std::nullopt;
    return CredentialsParts{rest.substr(0, at), address.substr(0, colon), port};
}

std::optional<ProxyLine> credentials_form(const CredentialsParts& parts) {
    const auto port = port_of(parts.port);
    if (!port) return std::nullopt;
    // The first ":" splits: "u:a:b" gives user "u" and password "a:b". Without one, substr up to
    // npos takes everything as the user name and the password stays empty.
    const auto split = parts.credentials.find(':');
    ProxyLine line;
    line.host = parts.host;
    line.port = *port;
    line.username = parts.credentials.substr(0, split);
    if (split != std::string_view::npos) line.password = parts.credentials.substr(split + 1);
    return line;
}

// "host:port[:user[:password]]", the password keeping any further ":".
std::optional<ProxyLine> colon_form(std::string_view rest) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const auto colon = rest.find(':', start);
        // For the last piece `colon` is npos, and substr cuts the oversized count at the end of
        // the text.
        pieces.push_back(rest.substr(start, colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    if (pieces.size() < 2) return std::nullopt;
    const auto port = port_of(pieces[1]);
    if (!port) return std::nullopt;
    ProxyLine line;
    line.host = pieces[0];
    line.port = *port;
    if (pieces.size() >= 3) line.username = pieces[2];
    if (pieces.size() >= 4) {
        // The pieces are views into `rest`, so the pointer difference is an offset: in
        // "h:80:u:a:b" the fourth piece starts at 7, and the password is "a:b".
        const auto password_start = static_cast<std::size_t>(pieces[3].data() - rest.data());
        line.password = rest.substr(password_start);
    }
    return line;
}

}  // namespace

std::optional<ProxyLine> parse_proxy(std::string_view text) {
    const std::string line = util::utf8::strip(text);
    if (line.empty() || line.front() == '#') return std::nullopt;
    std::string label;
    std::string rest = line;
    // Only the first "|" separates a label; a later one stays in the proxy text.
    if (const auto bar = line.find('|'); bar != std::string::npos) {
        label = util::utf8::strip(std::string_view(line).substr(0, bar));
        rest = util::utf8::strip(std::string_view(line).substr(bar + 1));
    }
    const std::string_view address = without_scheme(rest);
    // The credentials form goes first: a colon-form password may end in "@host:port" too.
    const auto parts = credentials_parts(address);
    // Once the credentials shape fits, a port too long for a number ends the parse with none; the
    // colon form is not tried.
    auto parsed = parts ? credentials_form(*parts) : colon_form(address);
    if (parsed) parsed->label = std::move(label);
    return parsed;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // A break at the very end adds no empty line, but blank lines between others are kept:
    // "a\n\nb\n" gives "a", "" and "b".
    while (start < text.size()) {
        const auto end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
        // Skips the LF of a CR LF pair, which would otherwise count as a second break and add an
        // empty line.
        if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
    }
    return lines;
}

}  // namespace corvane::api
