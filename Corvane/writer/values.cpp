/*
 * Turns JSON values into plain strings, reading a missing member like an empty one. A lookup
 * yields a pointer that may be null; the emptiness test runs first and absorbs null, so the
 * conversion after it can dereference freely, and white space is collapsed last. Zero and false
 * therefore become an empty string, not "0" or "false".
 */
#include "writer/values.hpp"

#include "util/json_text.hpp"
#include "util/utf8.hpp"

namespace corvane::writer {

bool is_empty_value(const boost::json::value* v) {
    if (v == nullptr) return true;
    switch (v->kind()) {
        case boost::json::kind::null:
            return true;
        case boost::json::kind::bool_:
            return !v->get_bool();
        case boost::json::kind::int64:
            return v->get_int64() == 0;
        case boost::json::kind::uint64:
            return v->get_uint64() == 0;
        case boost::json::kind::double_:
            return v->get_double() == 0;
        case boost::json::kind::string:
            return v->get_string().empty();
        case boost::json::kind::array:
            return v->get_array().empty();
        case boost::json::kind::object:
            return v->get_object().empty();
    }
    return true;
}

std::string to_text(const boost::json::value* v) {
    if (is_empty_value(v)) return "";
    switch (v->kind()) {
        case boost::json::kind::string:
            return std::string(v->get_string());
        case boost::json::kind::bool_:
            // False has already left as empty, so only true gets here.
            return "true";
        case boost::json::kind::int64:
            return std::to_string(v->get_int64());
        case boost::json::kind::uint64:
            return std::to_string(v->get_uint64());
        case boost::json::kind::double_:
            return util::python_float(v->get_double());
        default:
            // Only arrays and objects with content are left for this branch.
            return util::json_text(*v, util::kJsonUnicode);
    }
}

std::string collapse_space(std::string_view text) {
    std::u32string out;
    bool pending_blank = false;
    for (const char32_t cp : util::utf8::to_u32(text)) {
        if (util::utf8::is_space(cp)) {
            // A blank is only noted here and written before the next visible character, so runs at
            // either end vanish: " a \t b " gives "a b".
            pending_blank = !out.empty();
            continue;
        }
        if (pending_blank) out += U' ';
        pending_blank = false;
        out += cp;
    }
    return util::utf8::from_u32(out);
}

std::string _one_line(const boost::json::value* v) {
    return collapse_space(to_text(v));
}

std::string _one_line(const boost::json::object& o, std::string_view key) {
    return _one_line(o.if_contains(key));
}

const boost::json::array* list_or_empty(const boost::json::object& o, std::string_view key) {
    const boost::json::value* v = o.if_contains(key);
    // An empty array still gives a non-null pointer. It points into `o`, so it must not outlive
    // that object.
    return v != nullptr && v->is_array() ? &v->get_array() : nullptr;
}

}  // namespace corvane::writer
