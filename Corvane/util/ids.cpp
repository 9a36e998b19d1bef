#include "util/ids.hpp"

#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>

namespace corvane::util {

std::string uuid_hex() {
    thread_local boost::uuids::random_generator generate;  // not shareable between threads
    std::string hex = boost::uuids::to_string(generate());
    std::erase(hex, '-');
    return hex;
}

}  // namespace corvane::util
