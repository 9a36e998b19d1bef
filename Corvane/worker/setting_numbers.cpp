/*
 * Turns the stored text of settings into numbers. Both readers hand it to parse, which accepts it
 * only if the number takes up all of the stripped text.
 */
#include "worker/setting_numbers.hpp"

#include "db/settings.hpp"
#include "util/errors.hpp"
#include "util/utf8.hpp"

#include <charconv>
#include <cmath>
#include <string>

namespace corvane::worker {
namespace {

[[noreturn]] void refuse(std::string_view key, const std::string& value) {
    throw Error("Cài đặt " + std::string(key) + " không phải là số: " + value);
}

template <class Number>
Number parse(std::string_view key, const std::string& stored) {
    const std::string value = util::utf8::strip(stored);
    std::string_view digits = value;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    Number out{};
    // from_chars takes no leading plus sign, hence the removal above. It stops at the first
    // character that does not fit: "12.5" read as an integer ends at the dot and is refused.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
        refuse(key, stored);
    }
    return out;
}

}  // namespace

std::int64_t whole_setting(std::string_view key) {
    const std::string value = db::get_setting(key);
    if (value.empty()) return 0;
    return parse<std::int64_t>(key, value);
}

double real_setting(std::string_view key) {
    const double value = parse<double>(key, db::get_setting(key));
    // from_chars also reads "inf" and "nan" as doubles. Empty text never gets this far, since
    // parse refuses it.
    if (!std::isfinite(value)) refuse(key, db::get_setting(key));
    return value;
}

}  // namespace corvane::worker
