#pragma once

// Natural order of file names: "img2" before "img10", digits of any script, numbers of any
// length.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::api {

// A name's sort key: text and number pieces alternating, beginning and ending with text.
// Text is lower-cased in full; a number is its value as decimal digits without leading zeros,
// so numbers of any length compare by value. Keys compare piece by piece, a shorter key
// first when it is a prefix of the other.
struct NaturalKey {
    struct Number {
        std::string digits;  // "0" to "9" only, no leading zero ("" for the value 0)
        bool operator==(const Number&) const = default;
        std::strong_ordering operator<=>(const Number& other) const;
    };
    std::vector<std::variant<std::u32string, Number>> pieces;

    bool operator==(const NaturalKey&) const = default;
    std::strong_ordering operator<=>(const NaturalKey& other) const;
};

NaturalKey natural_key(std::string_view name);

// Sorts `names` by natural_key, keeping the order of names whose keys are equal.
void natural_sort(std::vector<std::string>& names);

}  // namespace corvane::api
