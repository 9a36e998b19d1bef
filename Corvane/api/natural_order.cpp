/*
 * Builds sort keys in which runs of digits compare by value and other text compares lower-cased.
 * natural_key cuts a name into alternating text and number pieces, the comparison operators walk
 * two keys piece by piece, and natural_sort computes each key once before sorting. The comparison
 * relies on the alternation that natural_key sets up.
 */
#include "api/natural_order.hpp"

#include "util/utf8.hpp"

#include <utf8proc.h>

#include <algorithm>

namespace corvane::api {
namespace {

bool is_decimal_digit(char32_t c) {
    return utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_ND;
}

// Decimal digits are encoded in runs of whole groups of ten, each zero first: the value is
// the place in the run, counted from the run's start.
int digit_value(char32_t c) {
    // Some runs hold several groups of ten back to back, hence the remainder: the mathematical
    // digits start at U+1D7CE, so U+1D7D8 is 10 places in and has the value 0.
    char32_t start = c;
    while (start > 0 && is_decimal_digit(start - 1))
        --start;
    return static_cast<int>((c - start) % 10);
}

// Full lower-casing: one character, U+0130, lowers to two.
void append_lower(std::u32string& out, char32_t c) {
    // Handled apart because utf8proc_tolower maps one code point to exactly one.
    if (c == U'\u0130') {
        out += U"i\u0307";
        return;
    }
    out += static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

}  // namespace

std::strong_ordering NaturalKey::Number::operator<=>(const Number& other) const {
    // With no leading zeros a longer number is the larger one, so "9" sorts before "10"; at equal
    // length, character order is numeric order.
    if (const auto by_length = digits.size() <=> other.digits.size(); by_length != 0) {
        return by_length;
    }
    return digits.compare(other.digits) <=> 0;
}

std::strong_ordering NaturalKey::operator<=>(const NaturalKey& other) const {
    const std::size_t n = std::min(pieces.size(), other.pieces.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Pieces alternate from a text piece, so the kinds at one place always match.
        const auto order = std::visit(
            [&](const auto& mine) -> std::strong_ordering {
                using Piece = std::decay_t<decltype(mine)>;
                // std::get throws if the kinds differ, so a key built without the alternation
                // would break here.
                const Piece& theirs = std::get<Piece>(other.pieces[i]);
                if constexpr (std::is_same_v<Piece, std::u32string>) {
                    return mine.compare(theirs) <=> 0;
                } else {
                    return mine <=> theirs;
                }
            },
            pieces[i]);
        if (order != 0) return order;
    }
    return pieces.size() <=> other.pieces.size();
}

NaturalKey natural_key(std::string_view name) {
    NaturalKey key;
    std::u32string text;
    NaturalKey::Number number;
    bool in_number = false;
    for (const char32_t c : util::utf8::to_u32(name)) {
        if (is_decimal_digit(c)) {
            if (!in_number) {
                // Pushed even when empty, so a name that starts with a digit still begins with a
                // text piece: "10a" becomes "", 10, "a".
                key.pieces.emplace_back(std::move(text));
                text.clear();
                number.digits.clear();
                in_number = true;
            }
            const int value = digit_value(c);
            // Zeros are dropped until the first other digit: "007" gives "7", "100" stays whole
            // and "0" gives "". So "img007" and "img7" have equal keys.
            if (value != 0 || !number.digits.empty())
                number.digits += static_cast<char>('0' + value);
        } else {
            if (in_number) {
                key.pieces.emplace_back(number);
                in_number = false;
            }
            append_lower(text, c);
        }
    }
    if (in_number) key.pieces.emplace_back(number);
    key.pieces.emplace_back(std::move(text));
    return key;
}

void natural_sort(std::vector<std::string>& names) {
    std::vector<std::pair<NaturalKey, std::string>> keyed;
    keyed.reserve(names.size());
    for (auto& name : names)
        keyed.emplace_back(natural_key(name), std::move(name));
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < names.size(); ++i)
        names[i] = std::move(keyed[i].second);
}

}  // namespace corvane::api
