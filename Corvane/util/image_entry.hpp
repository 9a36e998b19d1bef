#pragma once
// What the image module hands the program. Each call answers through `out`, or returns false
// with the reason, a finished message for the user, in `error`.

#include "util/image_codec.hpp"

#include <string>
#include <string_view>

namespace corvane::util::image {

// Raised whenever the table below changes shape: a module of another build is refused.
inline constexpr int IMAGE_ENTRY_VERSION = 1;
inline constexpr const char* IMAGE_MODULE_FILE = "libcorvane-image.so";

struct ImageEntry {
    int version;
    bool (*to_png)(std::string_view data, std::string& out, std::string& error);
    bool (*upright_size)(std::string_view data, codec::Size& out, std::string& error);
    bool (*jpeg)(std::string_view data, int side, int quality, std::string& out,
                 std::string& error);
    bool (*thumbnail_jpeg)(std::string_view data, int width, int height, int quality,
                           std::string& out, std::string& error);
};

}  // namespace corvane::util::image

// The module's one exported name: its ImageEntry.
extern "C" const void* corvane_image_entry();
