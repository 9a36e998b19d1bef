/*
 * Finds a JSON object in free chat text and parses it with some tolerance. reply_text joins the
 * text events into one string; parse_reply takes such a string, makes it valid UTF-8 and tries the
 * fenced candidate before the outer one. Each candidate is parsed as it stands and then once more
 * without trailing commas. The candidates are views into the string they were cut from, so that
 * string must outlive them, while the parsed value owns its data.
 */
#include "writer/reply_parser.hpp"

#include "util/utf8.hpp"

#include <boost/json/parse.hpp>

namespace corvane::writer {
namespace {

constexpr std::string_view kFence = "```";

// Deep enough for any reply; a bound keeps a hostile nesting from exhausting the stack when
// the value is destroyed.
constexpr std::size_t kMaxDepth = 1000;

// The byte length of the white-space code point at `i` of valid UTF-8 text, or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
    // An index at the end is allowed, so callers may pass the position just after the last
    // character.
    if (i >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return util::utf8::is_space(b) ? 1 : 0;
    // The lead byte alone gives the length: 0xC2 means 2 bytes, 0xE3 means 3, 0xF0 means 4. This
    // holds only when i is at the start of a code point in valid UTF-8.
    const std::size_t len = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (i + len > s.size()) return 0;
    const std::u32string cp = util::utf8::to_u32(s.substr(i, len));
    return cp.size() == 1 && util::utf8::is_space(cp[0]) ? len : 0;
}

std::size_t skip_space(std::string_view s, std::size_t i) {
    while (std::size_t len = space_at(s, i))
        i += len;
    return i;
}

// Raw control characters inside strings written as \u escapes; escapes already in the text
// are left alone, so a backslash before a raw line break stays an error.
std::string escape_raw_controls(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (in_string && !escaped && b < 0x20) {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
            continue;
        }
        out += c;
        if (!in_string) {
            in_string = c == '"';
        } else if (escaped) {
            // One character uses up the backslash, so in \" the quote does not end the string,
            // while in \\" it does.
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (c == '"') {
            in_string = false;
        }
    }
    return out;
}

}  // namespace

std::string reply_text(const boost::json::array& events) {
    std::string reply;
    // A flag instead of reply.empty(), because a first event with empty text also counts: "" and
    // "a" give a line feed and then "a".
    bool first = true;
    for (const auto& event : events) {
        const auto* e = event.if_object();
        if (e == nullptr) continue;
        const auto* type = e->if_contains("type");
        const auto* text = e->if_contains("text");
        const bool is_text = type != nullptr && type->is_string() && type->get_string() == "text";
        if (!is_text || text == nullptr || !text->is_string()) continue;
        if (!first) reply += '\n';
        first = false;
        reply += text->get_string();
    }
    return reply;
}

std::optional<std::string_view> fenced_candidate(std::string_view reply) {
    // The next search starts one byte further, not after the whole mark, so in a run of four
    // backticks before "{" the second match still finds the block.
    for (std::size_t fence = reply.find(kFence); fence != std::string_view::npos;
         fence = reply.find(kFence, fence + 1)) {
        std::size_t brace = fence + kFence.size();
        if (reply.substr(brace, 4) == "json") brace += 4;
        brace = skip_space(reply, brace);
        if (brace >= reply.size() || reply[brace] != '{') continue;
        // A later block starts later, so when this one has no end, none has.
        for (std::size_t close = reply.find('}', brace + 1); close != std::string_view::npos;
             close = reply.find('}', close + 1)) {
            // Inner braces are passed over: in {"a": {"b": 1}} the first "}" is followed by
            // another "}", not by a fence, so the second one ends the block.
            if (reply.substr(skip_space(reply, close + 1), kFence.size()) == kFence) {
                return reply.substr(brace, close + 1 - brace);
            }
        }
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string_view> outer_candidate(std::string_view reply) {
    const std::size_t first = reply.find('{');
    const std::size_t last = reply.rfind('}');
    // In "} {" the last "}" comes before the first "{", and there is no span to cut.
    if (first == std::string_view::npos || last == std::string_view::npos || last < first) {
        return std::nullopt;
    }
    return reply.substr(first, last + 1 - first);
}

std::optional<boost::json::value> parse_lenient(std::string_view text) {
    boost::json::parse_options options;
    options.max_depth = kMaxDepth;
    boost::json::error_code ec;
    boost::json::value v = boost::json::parse(escape_raw_controls(text), ec, {}, options);
    // Syntax errors, text after the value and nesting beyond kMaxDepth arrive through ec, not as
    // an exception.
    if (ec) return std::nullopt;
    return v;
}

std::string drop_trailing_commas(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ',') {
            const std::size_t next = skip_space(text, i + 1);
            if (next < text.size() && (text[next] == '}' || text[next] == ']')) {
                // The loop's ++i then lands on the bracket. In "[1, ]" the comma is at 2 and the
                // bracket at 4, so i becomes 3 and the result is "[1]". Of two commas in a row
                // only the second goes, and the text stays invalid.
                i = next - 1;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::optional<boost::json::object> parse_reply(std::string_view raw) {
    const std::string reply =
        util::utf8::is_valid(raw) ? std::string(raw) : util::utf8::decode_lossy(raw);
    for (const auto& candidate : {fenced_candidate(reply), outer_candidate(reply)}) {
        if (!candidate) continue;
        auto v = parse_lenient(*candidate);
        // Commas are dropped only after a failed parse, because the removal also changes strings:
        // a valid reply with ", }" inside a prompt keeps it.
        if (!v) v = parse_lenient(drop_trailing_commas(*candidate));
        if (v && v->is_object()) return std::move(v->get_object());
    }
    return std::nullopt;
}

}  // namespace corvane::writer
