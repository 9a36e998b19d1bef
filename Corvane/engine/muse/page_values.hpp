#pragma once

// Values going into page calls and coming back from them.

#include "util/json_text.hpp"

#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace corvane::engine::muse {

// A value written into a page call: JSON text with every non-ASCII character escaped, so the
// call is plain ASCII.
inline std::string js_arg(const boost::json::value& value) {
    return util::json_text(value, util::kJsonAscii);
}
inline std::string js_arg(std::string_view text) {
    return js_arg(boost::json::value(boost::json::string(text)));
}

// A page answer taken as a yes or no the way the page script means it: null, false, zero and
// empty texts, lists and records are no.
inline bool truthy(const boost::json::value& value) {
    switch (value.kind()) {
        case boost::json::kind::null:
            return false;
        case boost::json::kind::bool_:
            return value.get_bool();
        case boost::json::kind::int64:
        case boost::json::kind::uint64:
        case boost::json::kind::double_:
            return value.to_number<double>() != 0;
        case boost::json::kind::string:
            return !value.get_string().empty();
        case boost::json::kind::array:
            return !value.get_array().empty();
        case boost::json::kind::object:
            return !value.get_object().empty();
    }
    return false;
}

}  // namespace corvane::engine::muse
