#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string_view>

namespace corvane::updater {

// Unpacks the gzip file `from` (one member or several) into `to`, in pieces of at most
// 1 MiB, each handed to `on_piece` and then written. Throws corvane::Error when the data is
// not gzip, is cut short, or unpacks to more than `max_bytes`; a stop throws Stopped.
void gunzip_file(const std::filesystem::path& from, const std::filesystem::path& to,
                 std::uint64_t max_bytes, const std::function<void(std::string_view)>& on_piece,
                 std::stop_token stop);

}  // namespace corvane::updater
