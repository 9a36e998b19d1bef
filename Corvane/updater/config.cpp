#include "updater/config.hpp"

#include "paths.hpp"
#include "updater/constants.hpp"

#include <cstdlib>

namespace corvane::updater {
namespace {

// Read before main runs: once an update has moved the program aside, /proc/self/exe names
// the moved file, not the one to start again.
const fs::path g_started_as = [] {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec);
}();

}  // namespace

fs::path started_executable() {
    return g_started_as;
}

Config process_config() {
    const auto& p = paths::get();
    Config config;
    const char* url = std::getenv("PIVRA_UPDATE_URL");
    config.update_url = (url != nullptr && *url != '\0') ? url : std::string(BUILTIN_UPDATE_URL);
    config.manifest_name = MANIFEST;
    config.public_key = decode_public_key(UPDATE_PUBKEY);
    config.frozen = p.FROZEN;
    config.base = p.BASE;
    config.data = p.DATA;
    config.executable = started_executable();
    return config;
}

}  // namespace corvane::updater
