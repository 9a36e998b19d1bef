/*
 * Turns bytes into code points and back, with one strict decoder behind every function that reads
 * UTF-8, directly or through to_u32 or decode_lossy. The decoder hands each code point to a
 * callback that appends, counts or drops it, so malformed input gives the same U+FFFD marks
 * throughout. Cutting and stripping work on UTF-32, where an index is a code point, and append
 * encodes the result again. Character classes and case come from utf8proc's tables. No state is
 * kept between calls.
 */
#include "util/utf8.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace corvane::util::utf8 {
namespace {

// The second byte has a range of its own, because that is where overlong forms, surrogates and
// values above U+10FFFF show; later bytes take 0x80 to 0xBF.
struct LeadInfo {
    int length;  // 0: the byte cannot start a sequence
    unsigned char second_min;
    unsigned char second_max;
};

LeadInfo lead_info(unsigned char b) {
    if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    // Must come before the E1 to EF range, which also holds 0xED: U+D800 would be ED A0 80, and
    // the limit 0x9F refuses it as a surrogate.
    if (b == 0xED) return {3, 0x80, 0x9F};
    if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

// Calls sink(code point) for every code point; each maximal invalid subpart gives one
// U+FFFD. Returns false when anything was replaced.
template <class Sink>
bool decode(std::string_view s, Sink&& sink) {
    bool clean = true;
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            sink(static_cast<char32_t>(b));
            ++i;
            continue;
        }
        const LeadInfo lead = lead_info(b);
        if (lead.length == 0) {
            sink(kReplacement);
            clean = false;
            ++i;
            continue;
        }
        // Keeps the payload bits of the lead byte: a length of 3 gives 0xFF >> 4 = 0x0F, so E1
        // contributes 1.
        char32_t cp = b & (0xFF >> (lead.length + 1));
        std::size_t j = i + 1;
        bool ok = true;
        for (int k = 1; k < lead.length; ++k, ++j) {
            if (j >= n) {
                ok = false;
                break;
            }
            const auto c = static_cast<unsigned char>(s[j]);
            const unsigned char lo = k == 1 ? lead.second_min : 0x80;
            const unsigned char hi = k == 1 ? lead.second_max : 0xBF;
            if (c < lo || c > hi) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        if (ok) {
            sink(cp);
        } else {
            sink(kReplacement);
            clean = false;
        }
        // Goes on at the byte that broke the sequence, which may start a character itself: E1 80
        // 41 gives one U+FFFD, then "A".
        i = j;
    }
    return clean;
}

const utf8proc_property_t* property(char32_t cp) {
    return utf8proc_get_property(static_cast<utf8proc_int32_t>(cp));
}

}  // namespace

void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The reservation is only a first guess, since one bad byte grows into the three bytes of U+FFFD.
std::string decode_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    decode(bytes, [&](char32_t cp) { append(out, cp); });
    return out;
}

bool is_valid(std::string_view text) {
    return decode(text, [](char32_t) {});
}

std::u32string to_u32(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    decode(text, [&](char32_t cp) { out += cp; });
    return out;
}

std::string from_u32(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t cp : text)
        append(out, cp);
    return out;
}

std::size_t length(std::string_view text) {
    std::size_t count = 0;
    decode(text, [&](char32_t) { ++count; });
    return count;
}

// Short text is returned as it is only when valid; otherwise it is encoded again, so the result
// holds U+FFFD for bad bytes. Each U+FFFD counts toward `count`.
std::string cut(std::string_view text, std::size_t count) {
    const std::u32string cps = to_u32(text);
    if (cps.size() <= count && is_valid(text)) return std::string(text);
    return from_u32(std::u32string_view(cps).substr(0, count));
}

std::string last(std::string_view text, std::size_t count) {
    const std::u32string cps = to_u32(text);
    if (cps.size() <= count) return from_u32(cps);
    return from_u32(std::u32string_view(cps).substr(cps.size() - count));
}

bool is_space(char32_t cp) {
    const auto* p = property(cp);
    // The category alone would miss tab (class S) and line feed (class B), which are control
    // characters.
    return p->category == UTF8PROC_CATEGORY_ZS || p->bidi_class == UTF8PROC_BIDI_CLASS_WS ||
           p->bidi_class == UTF8PROC_BIDI_CLASS_B || p->bidi_class == UTF8PROC_BIDI_CLASS_S;
}

std::string strip(std::string_view text) {
    const std::u32string cps = to_u32(text);
    std::size_t begin = 0;
    std::size_t end = cps.size();
    while (begin < end && is_space(cps[begin]))
        ++begin;
    while (end > begin && is_space(cps[end - 1]))
        --end;
    // Text of white space alone leaves begin equal to end and gives an empty string.
    return from_u32(std::u32string_view(cps).substr(begin, end - begin));
}

bool is_word_char(char32_t cp) {
    if (cp == U'_') return true;
    switch (property(cp)->category) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
            return true;
        default:
            return false;
    }
}

std::u32string fold(const std::u32string& text) {
    std::u32string out(text.size(), U'\0');
    std::transform(text.begin(), text.end(), out.begin(), fold_case);
    return out;
}

char32_t fold_case(char32_t cp) {
    const auto c = static_cast<utf8proc_int32_t>(cp);
    // Going up first joins letters that share a capital: final sigma ς becomes Σ and then σ, just
    // as σ does.
    return static_cast<char32_t>(utf8proc_tolower(utf8proc_toupper(c)));
}

std::string nfc(std::string_view text) {
    // utf8proc_map refuses malformed UTF-8, so bad bytes are replaced first.
    const std::string valid = decode_lossy(text);
    utf8proc_uint8_t* mapped = nullptr;
    const auto len =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                     static_cast<utf8proc_ssize_t>(valid.size()), &mapped,
                     static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    if (len < 0) throw std::runtime_error(utf8proc_errmsg(len));
    // The library allocates the result with malloc, so free releases it, even when building the
    // string throws.
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(mapped, &std::free);
    return std::string(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(len));
}

}  // namespace corvane::util::utf8
