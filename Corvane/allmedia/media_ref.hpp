#pragma once

// The request records that name conversation files.

#include "api/http/records.hpp"

#include <boost/describe/class.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace corvane::allmedia {

// One conversation file: its account, its path as Muse lists it, the size Muse lists and a
// name the page gives it.
struct MediaRef {
    api::Required<std::string> account_id;
    api::Required<std::string> path;
    std::int64_t size = 0;
    std::string label;
};
BOOST_DESCRIBE_STRUCT(MediaRef, (), (account_id, path, size, label))

// A conversation video and the second of the frame wanted.
struct FrameIn : MediaRef {
    double t = 0;
};
BOOST_DESCRIBE_STRUCT(FrameIn, (MediaRef), (t))

// Files chosen across conversations, and the name of what is made of them.
struct ManyIn {
    api::Required<std::vector<MediaRef>> items;
    std::string name;
};
BOOST_DESCRIBE_STRUCT(ManyIn, (), (items, name))

}  // namespace corvane::allmedia
