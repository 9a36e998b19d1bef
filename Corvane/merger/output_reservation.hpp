#pragma once

// Output paths promised to merges that have not written them yet, for the whole process: a
// merge picks its name by what exists on disk, and a merge still running has nothing there.

#include <filesystem>
#include <memory>
#include <string_view>

namespace corvane::merger {

// Holds one path; the path is free again once the last copy of the handle is gone.
class OutputReservation {
public:
    explicit OutputReservation(std::filesystem::path path) : path_(std::move(path)) {}
    OutputReservation(const OutputReservation&) = delete;
    OutputReservation& operator=(const OutputReservation&) = delete;
    ~OutputReservation();

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Reserves `path` when no other merge holds it and nothing (file, folder or link) exists
// there; null otherwise. Both are judged under one lock.
std::shared_ptr<OutputReservation> reserve_output(const std::filesystem::path& path);

// The first of `name`, then its numbered names (util::files::numbered_name) in `folder` that
// reserve_output takes.
std::shared_ptr<OutputReservation> reserve_free(const std::filesystem::path& folder,
                                                std::string_view name);

}  // namespace corvane::merger
