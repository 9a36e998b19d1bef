#pragma once

// Where the Muse service is. Its base address is a setting of the client: PIVRA_MUSE_URL
// when that holds an http or https address, else the built-in one. Read at every use.

#include <string>
#include <string_view>

namespace corvane::engine::muse {

// A placeholder under a reserved domain: the real address is given by PIVRA_MUSE_URL.
inline constexpr std::string_view DEFAULT_MUSE_BASE = "https://muse.example.com";

// The base address, without a trailing slash.
std::string MUSE_BASE();
// The service's new-conversation page: the base address followed by "/thread/new".
std::string MUSE_URL();
// The host name of the base address: how the working tab is told from others.
std::string muse_host();

}  // namespace corvane::engine::muse
