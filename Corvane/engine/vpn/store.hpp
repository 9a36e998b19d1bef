#pragma once

#include <string>

namespace corvane::engine::vpn {

// Where the extension's package comes from, and the id it must carry: the store's values,
// unless a test has pointed them at its own server and key (set_store_for_tests).
struct Store {
    std::string base_url;
    std::string ext_id;
};

Store store();

}  // namespace corvane::engine::vpn
