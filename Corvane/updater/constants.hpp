#pragma once

#include <array>
#include <string_view>

namespace corvane::updater {

// Built-in update base address; PIVRA_UPDATE_URL replaces it. The manifest name and
// "files/" are appended without a separator, so it ends with "/".
inline constexpr std::string_view BUILTIN_UPDATE_URL = "https://updates.corvane.invalid/";

// The release key: the public half of the Ed25519 pair that signs every manifest.
inline constexpr std::string_view UPDATE_PUBKEY = "7/5R3YzZnf6ybQOhRM4RJX8sZ71oPnj859uflvLy720=";

struct PlatformManifest {
    std::string_view platform;
    std::string_view manifest;
};

inline constexpr std::array<PlatformManifest, 4> MANIFESTS{{
    {"win", "latest.json"},
    {"mac", "latest-mac.json"},
    {"mac-intel", "latest-mac-intel.json"},
    {"linux", "latest-linux.json"},
}};

inline constexpr std::string_view PLATFORM = "linux";

constexpr std::string_view manifest_for(std::string_view platform) {
    for (const auto& entry : MANIFESTS) {
        if (entry.platform == platform) return entry.manifest;
    }
    return {};
}

// The manifest's file name on the update server.
inline constexpr std::string_view MANIFEST = manifest_for(PLATFORM);
static_assert(!MANIFEST.empty());

// Appended to the whole name of a file that an update moves out of the way.
inline constexpr std::string_view OLD_SUFFIX = ".old-pivra";

// Name endings of code files, compared with the lower-cased name. Besides the four shared
// with the other builds, the Linux build ships split debug information beside its code.
inline constexpr std::array<std::string_view, 7> CODE_EXT{".dll",   ".so",  ".dylib", ".pdb",
                                                          ".debug", ".dwp", ".dbg"};

// Top-level folders of the application folder that belong to the user.
inline constexpr std::array<std::string_view, 2> KEEP_DIRS{"data", "outputs"};

}  // namespace corvane::updater
