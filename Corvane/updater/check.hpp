#pragma once

#include "updater/config.hpp"
#include "updater/manifest.hpp"
#include "updater/state.hpp"

namespace corvane::updater {

// The server's manifest, accepted only when signed and complete; throws with the text for
// the user (or the HTTP client's error) otherwise.
UpdateManifest fetch_manifest(const Config& config);

// Whether the server has a newer build; records the manifest in `state` as `latest`. A run
// from source sends nothing. `state`, `progress` and `message` of a packaged program are
// left as they are.
UpdateCheckResult check(const Config& config, StateRecord& state);

}  // namespace corvane::updater
