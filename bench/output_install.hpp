#pragma once

// A temporary install with its database open and an output folder "outputs" holding a
// project folder "P"; removed again at the end.

#include "db/schema.hpp"
#include "db/settings.hpp"
#include "db/store.hpp"
#include "paths.hpp"

#include <unistd.h>

#include <filesystem>
#include <string>

namespace corvane::bench {

struct OutputInstall {
    OutputInstall() {
        paths::Inputs inputs;
        inputs.base = install;
        paths::load(inputs);
        db::open(paths::get().DB_FILE);
        std::filesystem::create_directories(root / "P");
        db::set_setting("output_dir", root.string());
    }
    ~OutputInstall() {
        db::detach();
        std::filesystem::remove_all(install);
    }
    OutputInstall(const OutputInstall&) = delete;
    OutputInstall& operator=(const OutputInstall&) = delete;

    const std::filesystem::path install =
        std::filesystem::temp_directory_path() / ("corvane-bench-" + std::to_string(::getpid()));
    const std::filesystem::path root = install / "outputs";
};

}  // namespace corvane::bench
