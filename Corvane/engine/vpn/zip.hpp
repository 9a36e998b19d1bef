#pragma once

// Extraction of an extension's ZIP archive that never leaves its folder: entries with an
// absolute path, a drive, a parent step or a link are refused, and so are archives with too
// many entries or too many bytes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace corvane::engine::vpn {

struct ZipLimits {
    std::size_t max_entries = 20000;
    std::uint64_t max_total_bytes = std::uint64_t{256} << 20;
};

// Writes every entry of `archive` below `folder`, which must exist. Raises corvane::Error
// saying why it refused; what was written stays behind for the caller to remove.
void extract_zip(std::string_view archive, const std::filesystem::path& folder,
                 const ZipLimits& limits = {});

}  // namespace corvane::engine::vpn
