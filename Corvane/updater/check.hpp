#pragma once

#include "updater/config.hpp"
#include "updater/manifest.hpp"
#include "updater/state.hpp"

#include <stop_token>

namespace corvane::updater {

// The server's manifest, accepted only when signed and complete; throws with the text for
// the user (or the HTTP client's error) otherwise.
UpdateManifest fetch_manifest(const Config& config, std::stop_token stop = {});

// Whether the server has a newer build; records the manifest in `state` as `latest`. A run
// from source sends nothing. `state`, `progress` and `message` of a packaged program are
// left as they are.
// A stop ends the request at once.
UpdateCheckResult check(const Config& config, StateRecord& state, std::stop_token stop = {});

}  // namespace corvane::updater
