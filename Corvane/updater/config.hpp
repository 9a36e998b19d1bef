#pragma once

#include "updater/manifest.hpp"

#include <filesystem>
#include <string>

namespace corvane::updater {

namespace fs = std::filesystem;

// What the updater works with, fixed when the program starts.
struct Config {
    std::string update_url;     // UPDATE_URL
    std::string manifest_name;  // MANIFEST of PLATFORM
    PublicKey public_key{};     // every manifest must verify against it
    bool frozen = false;        // packaged program: only it updates itself
    fs::path base;              // the application folder
    fs::path data;              // the data folder
    fs::path executable;        // the running program, as recorded when it started

    // STAGE: where a download is staged and applied from.
    fs::path stage() const { return data / "update"; }
    // The signed manifest of the build now installed, kept after each update.
    fs::path installed_manifest() const { return data / "update-installed.json"; }
};

// The program's configuration: the loaded paths, PIVRA_UPDATE_URL (when set and not empty)
// and the built-in release key, which no setting replaces.
Config process_config();

// The running program's path as it was when the process started.
fs::path started_executable();

}  // namespace corvane::updater
