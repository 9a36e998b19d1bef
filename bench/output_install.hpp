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
#include <vector>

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

// A project "Phim dài" of `n` done video tasks, one output each, the newest last; its id.
inline std::string add_outputs(int n) {
    const std::string project = db::new_id();
    db::x("INSERT INTO projects(id, name, created_at) VALUES(?,?,1)", {project, "Phim dài"});
    std::vector<db::Args> rows;
    for (int i = 0; i < n; ++i) {
        const double at = 1000.0 + i;
        rows.push_back({db::new_id(), project, i + 1, "Cảnh số " + std::to_string(i + 1),
                        "[\"Phim_dai/" + std::to_string(i + 1) + ". C\\u1ea3nh.mp4\"]", at, at});
    }
    db::many(
        "INSERT INTO tasks(id, project_id, seq, kind, prompt, ratio, status, outputs, "
        "created_at, updated_at) VALUES(?,?,?,'video',?,'9:16','done',?,?,?)",
        rows);
    return project;
}

}  // namespace corvane::bench
