#pragma once

// Where result files go and what they are called: the output folder, one folder per project,
// numbered images and videos, and video numbers reserved in prompt order.

#include <array>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::worker {

namespace fs = std::filesystem;

// The video files that a project folder's numbering counts (lower case, with the dot).
inline constexpr std::array<std::string_view, 3> VIDEO_EXT = {".mp4", ".mov", ".webm"};

// Whether the whole of `name` (a path's "?" part included) ends in one of VIDEO_EXT, in any
// case.
bool counts_as_video(std::string_view name);

// The folder name used when a project has none left (no row, or nothing usable in its name).
inline constexpr std::string_view NO_PROJECT_FOLDER = "du_an";

// The setting `output_dir`, else the default output folder. Neither trimmed nor created.
fs::path output_root();
// The output folder that `setting`, a value of `output_dir`, names.
fs::path output_root_for(std::string_view setting);

// The most bytes one name in a folder (of a file or a folder) may have on the file systems the
// program writes to.
inline constexpr std::size_t NAME_MAX_BYTES = 255;
// The most the program adds after a name it builds: the counter of a free name ("_lan" or "_"
// and up to 10 digits) and an extension ("." and up to 10 characters).
inline constexpr std::size_t NAME_SUFFIX_BYTES = 25;

// `name` cut on a UTF-8 character boundary so that, `added` bytes longer, it still fits one
// name. Names made from a user's or Muse's text go through it before any work starts, so no
// work ends in a name the file system refuses.
std::string fit_name(std::string_view name, std::size_t added = NAME_SUFFIX_BYTES);

// A project name as a folder name: Vietnamese letters without their marks, every run of other
// characters one "_", no "_" at either end; never empty.
std::string slug(std::string_view name);
// The same cleaning, `fallback` when nothing is left.
std::string slug_or(std::string_view name, std::string_view fallback);
// The folder of a project of that name: its slug, cut so that the names of its images (the
// folder name, the task number and the file's position, a suffix) fit too.
std::string project_folder(std::string_view project_name);

// The local time `at` as "%Y%m%d_%H%M%S", as names of made files carry it.
std::string local_stamp(std::time_t at);

// A merge result's file name without extension: slug of `name` (cut to fit with a suffix), or
// "ghep_" and the local time `at` when `name` is blank.
std::string merge_base_name(const std::string& name, std::time_t at);

// The title part of a video file name: the prompt's first `n` characters with white space
// folded and the characters that file systems refuse removed, at most `max_bytes` long;
// never empty.
std::string prompt_title(std::string_view prompt, std::size_t n = 50,
                         std::size_t max_bytes = NAME_MAX_BYTES);

// The next free video number of a project folder, judged from the names in it. A missing
// folder gives 1; any other listing failure is raised.
std::int64_t next_video_no(const fs::path& folder_path);

// The project's folder name: slug of its current name, NO_PROJECT_FOLDER without a row.
std::string project_folder_name(std::string_view project_id);

// Gives every queued video or remix task without a number its `out_no`, per project in
// prompt order, after the project's reserved numbers and the videos in its folder.
void reserve_video_numbers();

// The extension of a saved file from Muse's MIME type: "png" for an image, "mp4" when it
// says mp4, else its subtype. Only [a-z0-9]{1,10} is ever used; anything else gives "bin".
std::string extension_for(std::string_view mime);
// The subtype after the last "/", kept under the same rule.
std::string subtype_extension(std::string_view mime);

}  // namespace corvane::worker
