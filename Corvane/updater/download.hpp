#pragma once

#include "updater/config.hpp"
#include "updater/manifest.hpp"
#include "updater/state.hpp"

#include <stop_token>
#include <vector>

namespace corvane::updater {

// Bytes a download or an unpacked file may run over the size the manifest gives it.
inline constexpr std::uint64_t kSizeSlack = 65536;

// The signed manifest kept in the stage beside "manifest.json", so that applying can check
// the staged files again against what the server signed.
inline constexpr std::string_view SIGNED_MANIFEST = "signed-manifest.json";

// The entries whose installed copy under `base` differs (absent, another size, another
// digest), in manifest order. Throws when an installed file cannot be read.
std::vector<ManifestFile> changed_files(const UpdateManifest& manifest, const fs::path& base);

// Fetches, unpacks, verifies and stages every changed file, then writes the staged
// manifest. Progress and outcome go to `state`; no failure escapes. Stops at the next piece
// once `stop` is requested.
void download(const Config& config, StateRecord& state, const UpdateManifest& manifest,
              std::stop_token stop);

}  // namespace corvane::updater
