/*
 * Converts JSON values and query text into typed fields, with one overload for each field type. A
 * reader that succeeds fills `out` and returns true; one that fails adds an entry to the shared
 * FieldErrors and returns false. Reading goes on after a failure, so one refusal can name several
 * bad fields. The collected list leaves as a RequestInvalid when raise_if_any is called at the
 * end.
 */
#include "api/http/records.hpp"

#include "util/files.hpp"

#include <boost/json/parse.hpp>

#include <charconv>
#include <map>

namespace corvane::api {
namespace json = boost::json;

namespace {

// What each kind of error tells the user.
const std::map<std::string_view, std::string_view>& messages() {
    // FieldErrors::add looks kinds up with at(), so a new kind needs its text here first; an
    // unlisted one throws std::out_of_range.
    static const std::map<std::string_view, std::string_view> texts{
        {"missing", "Thiếu trường bắt buộc"},
        {"string_type", "Phải là chuỗi"},
        {"int_type", "Phải là số nguyên"},
        {"float_type", "Phải là số"},
        {"model_type", "Phải là một đối tượng"},
        {"bool_type", "Phải là true hoặc false"},
        {"list_type", "Phải là danh sách"},
        {"dict_type", "Phải là đối tượng JSON"},
        {"json_invalid", "Nội dung không phải JSON hợp lệ"},
        {"object_type", "Nội dung phải là một đối tượng JSON"},
    };
    return texts;
}

}  // namespace

RequestInvalid::RequestInvalid(json::array errors)
    : std::runtime_error("Unprocessable Entity"), errors_(std::move(errors)) {}

void FieldErrors::add(json::array loc, std::string_view type) {
    json::object entry;
    entry["loc"] = std::move(loc);
    entry["msg"] = messages().at(type);
    entry["type"] = type;
    errors_.emplace_back(std::move(entry));
}

void FieldErrors::raise_if_any() {
    // The list moves into the exception, so this comes after the last read and the collector is
    // finished once it throws.
    if (!errors_.empty()) throw RequestInvalid(std::move(errors_));
}

namespace records_detail {

bool type_error(FieldErrors& errors, json::array loc, std::string_view type) {
    errors.add(std::move(loc), type);
    return false;
}

// Works on a copy, so the caller's path stays as it was for the next item: ["body", "tags"] with
// index 2 gives ["body", "tags", 2].
json::array with_index(const json::array& loc, std::size_t index) {
    json::array item = loc;
    item.emplace_back(index);
    return item;
}

void add_missing(FieldErrors& errors, json::array loc) {
    errors.add(std::move(loc), "missing");
}

bool read_json(const json::value& v, std::string& out, const json::array& loc,
               FieldErrors& errors) {
    if (!v.is_string()) return type_error(errors, loc, "string_type");
    out = v.get_string();
    return true;
}

bool read_json(const json::value& v, std::int64_t& out, const json::array& loc,
               FieldErrors& errors) {
    if (v.is_int64()) {
        out = v.get_int64();
        return true;
    }
    // An unsigned value is taken only up to INT64_MAX, so the cast cannot change it:
    // 9223372036854775808 is an int_type error. A number held as a double, such as 3.0, matches
    // neither branch and is refused as well.
    if (v.is_uint64() && v.get_uint64() <= std::uint64_t(INT64_MAX)) {
        out = static_cast<std::int64_t>(v.get_uint64());
        return true;
    }
    return type_error(errors, loc, "int_type");
}

bool read_json(const json::value& v, double& out, const json::array& loc, FieldErrors& errors) {
    if (!v.is_number()) return type_error(errors, loc, "float_type");
    // Integers are converted too, and those beyond 2^53 may be rounded.
    out = v.to_number<double>();
    return true;
}

bool read_json(const json::value& v, bool& out, const json::array& loc, FieldErrors& errors) {
    if (!v.is_bool()) return type_error(errors, loc, "bool_type");
    out = v.get_bool();
    return true;
}

bool read_json(const json::value& v, std::vector<std::string>& out, const json::array& loc,
               FieldErrors& errors) {
    if (!v.is_array()) return type_error(errors, loc, "list_type");
    bool fits = true;
    out.clear();
    const auto& items = v.get_array();
    // A bad item does not end the loop, so each one gets its own error. For ["a", 1, "b"] the
    // error is at index 1, `out` holds "a" and "b", and the result is false.
    for (std::size_t i = 0; i < items.size(); ++i) {
        std::string item;
        if (read_json(items[i], item, with_index(loc, i), errors)) {
            out.push_back(std::move(item));
        } else {
            fits = false;
        }
    }
    return fits;
}

bool read_json(const json::value& v, json::array& out, const json::array& loc,
               FieldErrors& errors) {
    if (!v.is_array()) return type_error(errors, loc, "list_type");
    out = v.get_array();
    return true;
}

bool read_json(const json::value& v, json::object& out, const json::array& loc,
               FieldErrors& errors) {
    if (!v.is_object()) return type_error(errors, loc, "dict_type");
    out = v.get_object();
    return true;
}

// Any text is a valid string, so this cannot fail; the last two parameters only keep the signature
// common to the overloads that read_query chooses from.
bool read_text(std::string_view text, std::string& out, const json::array&, FieldErrors&) {
    out = text;
    return true;
}

bool read_text(std::string_view text, std::int64_t& out, const json::array& loc,
               FieldErrors& errors) {
    // An optional sign and decimal digits, nothing else.
    const auto* begin = text.data();
    const auto* end = begin + text.size();
    // std::from_chars takes a leading minus but no plus, so the plus is skipped by hand.
    if (begin != end && *begin == '+') ++begin;
    const auto [stop, ec] = std::from_chars(begin, end, out);
    // Three ways to fail: nothing to read (empty text or a lone "+"), no digits or a value out of
    // range (`ec`), and leftover text, as in "12x", where parsing stops before the end. `out` may
    // already be written in the last case, so only the result tells whether it counts.
    if (begin == end || ec != std::errc() || stop != end) {
        return type_error(errors, loc, "int_type");
    }
    return true;
}

bool read_text(std::string_view text, bool& out, const json::array& loc, FieldErrors& errors) {
    // Eight words in any letter case are known; other text, the empty one included, is a bool_type
    // error.
    const std::string lower = util::files::lower_ascii(text);
    if (lower == "true" || lower == "1" || lower == "yes" || lower == "on") {
        out = true;
    } else if (lower == "false" || lower == "0" || lower == "no" || lower == "off") {
        out = false;
    } else {
        return type_error(errors, loc, "bool_type");
    }
    return true;
}

std::optional<json::object> body_object(const Request& request, FieldErrors& errors) {
    boost::system::error_code ec;
    // The error_code form reports malformed text through `ec`, so it becomes an ordinary field
    // error rather than a different exception.
    json::value parsed = json::parse(request.body, ec);
    if (ec) {
        // An empty body fails to parse as well and is told apart here; one of blanks alone counts
        // as json_invalid.
        errors.add(json::array{"body"}, request.body.empty() ? "missing" : "json_invalid");
        return std::nullopt;
    }
    if (!parsed.is_object()) {
        errors.add(json::array{"body"}, "object_type");
        return std::nullopt;
    }
    return std::move(parsed.get_object());
}

}  // namespace records_detail
}  // namespace corvane::api
