/*
 * Makes identifiers as bare hexadecimal text, random in uuid_hex and derived from a time in
 * job_id.
 */
#include "util/ids.hpp"

#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <cstdio>

namespace corvane::util {

std::string uuid_hex() {
    thread_local boost::uuids::random_generator generate;  // not shareable between threads
    std::string hex = boost::uuids::to_string(generate());
    std::erase(hex, '-');
    return hex;
}

std::string job_id(std::int64_t ms) {
    // 64 bits take at most 16 digits and the closing NUL; 255 gives "ff".
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(ms));
    return text;
}

}  // namespace corvane::util
