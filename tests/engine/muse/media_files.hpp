#pragma once

// Pictures and clips made for the packing tests: real files written by libvips and FFmpeg.

#include <array>
#include <filesystem>
#include <string>

namespace corvane::test {

// A PNG of random colours (it does not compress), with a random alpha channel when `alpha`.
void noise_png(const std::filesystem::path& path, int width, int height, bool alpha);
// A JPEG of random colours at `quality`, carrying the EXIF `orientation` when it is not 0.
void noise_jpeg(const std::filesystem::path& path, int width, int height, int quality,
                int orientation = 0);
// A PNG whose left half is fully transparent red and whose right half is opaque blue.
void half_transparent_png(const std::filesystem::path& path, int width, int height);
// A JPEG whose left half is red and whose right half is blue, with an EXIF orientation.
void two_colour_jpeg(const std::filesystem::path& path, int width, int height, int orientation);

struct Decoded {
    int width;
    int height;
    int bands;
};
// The size of an encoded picture.
Decoded decoded_size(const std::string& bytes);
// The colour at (x, y) of an encoded picture, as RGB.
std::array<int, 3> colour_at(const std::string& bytes, int x, int y);

}  // namespace corvane::test
