#pragma once

// Decoding images from outside (Muse results, references) and writing them as PNG. Only the
// common web formats are read, each by its own loader chosen from the data's first bytes;
// libvips loaders that are not safe for untrusted data are never used.

#include "util/errors.hpp"

#include <string>
#include <string_view>

namespace corvane::util::image {

// The data is not an image of a supported format, or it cannot be decoded.
class ImageError : public Error {
public:
    using Error::Error;
};

// The format of the data, from its magic bytes: "png", "jpeg", "webp", "gif", or "" when
// none of them.
std::string_view sniff(std::string_view data);

// The image decoded in full and encoded as PNG. Throws ImageError for anything that is not
// a whole image of a supported format.
std::string to_png(std::string_view data);

}  // namespace corvane::util::image
