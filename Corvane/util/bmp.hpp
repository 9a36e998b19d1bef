#pragma once

// Windows bitmaps, which libvips reads only through ImageMagick (a loader not safe for data
// from outside). Uncompressed files of 1, 4, 8, 16, 24 or 32 bits a pixel, with or without
// bit masks; run-length and embedded JPEG or PNG data are refused.

#include <cstdint>
#include <string_view>
#include <vector>

namespace corvane::util::image {

struct Pixels {
    int width = 0;
    int height = 0;
    int bands = 3;                    // 3: RGB, 4: RGBA
    std::vector<unsigned char> data;  // rows top to bottom, no padding
};

// True when the data begins like a bitmap file.
bool looks_like_bmp(std::string_view data);

// Decodes a whole bitmap. Throws ImageError for a damaged or unsupported file and for one of
// more than `max_pixels` pixels, before any pixel memory is taken.
Pixels decode_bmp(std::string_view data, std::int64_t max_pixels);

}  // namespace corvane::util::image
