#pragma once
// The image work done with libvips, inside the image module: what util/image.hpp offers,
// on the data itself. Throws ImageError.

#include <string>
#include <string_view>

namespace corvane::util::image::codec {

struct Size {
    int width;
    int height;
};

std::string to_png(std::string_view data);
// The picture's size as turned upright; only its header is read.
Size upright_size(std::string_view data);
std::string jpeg(std::string_view data, int side, int quality);
std::string thumbnail_jpeg(std::string_view data, int width, int height, int quality);

}  // namespace corvane::util::image::codec
