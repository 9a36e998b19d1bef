#pragma once

// POST /api/am/save: chosen conversation files copied into the folder "All_Media" of the
// output folder, under names made of the request's time, the item's number and its label.
// A name that anything (file, folder or link) holds is skipped for the next numbered one
// (util::files::numbered_name), also when it is taken while the copy is made.

#include "allmedia/media_browser.hpp"
#include "allmedia/media_cache.hpp"
#include "api/http/request.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::allmedia {

inline constexpr std::string_view OUT_FOLDER = "All_Media";

// The folder OUT_FOLDER in the output folder `root`, made with its parents when missing.
std::filesystem::path _out_dir(const std::filesystem::path& root);

// Copies `file` into `folder` under a temporary name, then moves the whole copy to the first
// numbered name of `name` that is free, never replacing anything; gives the copy's path. A
// failed copy leaves nothing behind.
std::filesystem::path _save_copy(const std::filesystem::path& file,
                                 const std::filesystem::path& folder, const std::string& name);

// The saved file's name: stamp, "_", the number from 1 with at least two digits, "_", the
// label part (the label or the path's last component, its extension split off, cleaned as
// a folder name, its first 50 characters, "media" when nothing is left) and `ext`.
std::string saved_name(const std::string& stamp, std::size_t index, const std::string& label,
                       const std::string& path, const std::string& ext);

asio::awaitable<api::Response> save(MediaBrowser& browser, MediaCache& cache,
                                    api::Request& request);

}  // namespace corvane::allmedia
