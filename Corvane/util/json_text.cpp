/*
 * Writes a parsed JSON value as text in one recursive walk that appends to a single output string.
 * Object keys and string values share one escaping routine, and doubles go through python_float,
 * so each kind of value is spelled the same way at any depth. The style passed down picks the
 * separators and decides whether non-ASCII is escaped; nothing is kept between calls.
 */
#include "util/json_text.hpp"

#include "util/utf8.hpp"

#include <boost/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace corvane::util {
namespace {

// The mask limits the value to four digits, so the escape is six characters and fits the buffer
// with its terminator.
void append_hex4(std::string& out, unsigned value) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", value & 0xFFFFu);
    out += buf;
}

void append_code_point(std::string& out, char32_t cp, bool ascii_only) {
    switch (cp) {
        case U'"':
            out += "\\\"";
            return;
        case U'\\':
            out += "\\\\";
            return;
        case U'\n':
            out += "\\n";
            return;
        case U'\r':
            out += "\\r";
            return;
        case U'\t':
            out += "\\t";
            return;
        case U'\b':
            out += "\\b";
            return;
        case U'\f':
            out += "\\f";
            return;
        default:
            break;
    }
    if (cp < 0x20) {
        append_hex4(out, cp);
    } else if (cp < 0x80 || !ascii_only) {
        utf8::append(out, cp);
    } else if (cp < 0x10000) {
        append_hex4(out, cp);
    } else {
        const char32_t v = cp - 0x10000;
        append_hex4(out, 0xD800 + (v >> 10));
        append_hex4(out, 0xDC00 + (v & 0x3FF));
    }
}

bool plain_ascii(unsigned char byte) {
    return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\';
}

// Runs of bytes that need no escape are copied whole, and so is valid UTF-8 when it is kept:
// the same text as writing code point by code point, without decoding every character. A
// broken sequence never swallows an ASCII byte, so non-ASCII runs can be decoded on their own.
void append_string(std::string& out, std::string_view text, bool ascii_only) {
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t end = i;
        while (end < text.size() && plain_ascii(static_cast<unsigned char>(text[end])))
            ++end;
        out.append(text, i, end - i);
        if (end == text.size()) break;
        i = end;
        // The scan stopped on a byte that is not plain: either ASCII needing an escape, handled
        // alone, or the start of a non-ASCII run. The cast matters because char may be signed,
        // which would make bytes from 0x80 up negative.
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            append_code_point(out, static_cast<unsigned char>(text[i]), ascii_only);
            ++i;
            continue;
        }
        while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80)
            ++end;
        const std::string_view run = text.substr(i, end - i);
        if (!ascii_only && utf8::is_valid(run)) {
            out.append(run);
        } else {
            for (char32_t cp : utf8::to_u32(run))
                append_code_point(out, cp, ascii_only);
        }
        i = end;
    }
    out += '"';
}

// Recursion follows the nesting of the value, so stack use grows with its depth. Separators go
// before every item but the first, which leaves empty containers as [] and {}.
void append_value(std::string& out, const boost::json::value& v, const JsonStyle& style) {
    switch (v.kind()) {
        case boost::json::kind::null:
            out += "null";
            break;
        case boost::json::kind::bool_:
            out += v.get_bool() ? "true" : "false";
            break;
        case boost::json::kind::int64:
            out += std::to_string(v.get_int64());
            break;
        case boost::json::kind::uint64:
            out += std::to_string(v.get_uint64());
            break;
        case boost::json::kind::double_:
            out += python_float(v.get_double());
            break;
        case boost::json::kind::string:
            append_string(out, v.get_string(), style.ascii_only);
            break;
        case boost::json::kind::array: {
            out += '[';
            bool first = true;
            for (const auto& item : v.get_array()) {
                if (!first) out += style.item_separator;
                first = false;
                append_value(out, item, style);
            }
            out += ']';
            break;
        }
        case boost::json::kind::object: {
            out += '{';
            bool first = true;
            for (const auto& member : v.get_object()) {
                if (!first) out += style.item_separator;
                first = false;
                append_string(out, member.key(), style.ascii_only);
                out += style.key_separator;
                append_value(out, member.value(), style);
            }
            out += '}';
            break;
        }
    }
}

}  // namespace

std::string python_float(double value) {
    // NaN and infinities must leave before the digit handling below, which relies on finding an
    // exponent in the text.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    // -0.0 compares equal to 0, so only the sign bit can tell them apart.
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

    // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]xx
    char buf[64];
    // A double needs at most 17 significant digits here, so the buffer is always large enough and
    // ec needs no check.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, end);
    const bool negative = sci[0] == '-';
    if (negative) sci.erase(0, 1);
    const auto e_pos = sci.find('e');
    const int exponent = std::atoi(sci.c_str() + e_pos + 1);
    std::string digits = sci.substr(0, e_pos);
    if (digits.size() > 1) digits.erase(1, 1);  // drop the decimal point

    std::string out = negative ? "-" : "";
    // Exponents from -4 to 15 are written in plain notation: 0.0001 stays as it is, while 0.00001
    // becomes 1e-05.
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            // 0.00125 arrives as digits 125 with exponent -3, so two zeros go between the point
            // and the digits.
            out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        } else {
            const auto int_len = static_cast<std::size_t>(exponent) + 1;
            // The integer part takes exponent + 1 digits. 1500 has digits 15 and needs four, so it
            // is padded to 1500.0; 12.5 has digits 125 and is split after two.
            if (digits.size() <= int_len) {
                out += digits + std::string(int_len - digits.size(), '0') + ".0";
            } else {
                out += digits.substr(0, int_len) + "." + digits.substr(int_len);
            }
        }
        return out;
    }
    out += digits.substr(0, 1);
    // A single digit gets no point, giving 1e+16 rather than 1.0e+16.
    if (digits.size() > 1) out.append(".").append(digits, 1);
    char exp_buf[16];
    std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + exp_buf;
}

std::string json_text(const boost::json::value& value, const JsonStyle& style) {
    std::string out;
    append_value(out, value, style);
    return out;
}

void append_json(std::string& out, const boost::json::value& value, const JsonStyle& style) {
    append_value(out, value, style);
}

void append_json_string(std::string& out, std::string_view text, const JsonStyle& style) {
    append_string(out, text, style.ascii_only);
}

}  // namespace corvane::util
