#pragma once

// Decoding images from outside (Muse results, references) and writing them as PNG or JPEG.
// Only the common web formats are read, each by its own loader chosen from the data's first
// bytes; libvips loaders that are not safe for untrusted data are never used. The work is done
// in the image module (libcorvane-image.so beside the program), loaded on first use; without
// it every call fails with ImageError.

#include "util/errors.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace corvane::util::image {

// The data is not an image of a supported format, or it cannot be decoded.
class ImageError : public Error {
public:
    using Error::Error;
};

// Pictures with more pixels are refused before they are decoded: a small file can claim a
// huge frame.
inline constexpr std::int64_t kMaxPixels = 100'000'000;

// The format of the data, from its magic bytes: "png", "jpeg", "webp", "gif", or "" when
// none of them.
inline std::string_view sniff(std::string_view d) {
    if (d.starts_with("\x89PNG\r\n\x1a\n")) return "png";
    if (d.starts_with("\xff\xd8\xff")) return "jpeg";
    if (d.size() >= 12 && d.starts_with("RIFF") && d.substr(8, 4) == "WEBP") return "webp";
    if (d.starts_with("GIF87a") || d.starts_with("GIF89a")) return "gif";
    return "";
}

// The image decoded in full and encoded as PNG. Throws ImageError for anything that is not
// a whole image of a supported format.
std::string to_png(std::string_view data);

// A picture ready to be encoded again at several sizes: turned as its EXIF orientation says,
// transparency laid on white, 8-bit RGB. It keeps the file rather than its pixels (a camera
// photo's are 36 MB): each encoding decodes the file again, row by row as the shrinking
// needs them, and holds a whole picture only while turning one.
class Picture {
public:
    // Reads the header of a PNG, JPEG, WebP, GIF (its first frame) or BMP. Throws ImageError
    // for anything else and for a picture over kMaxPixels.
    static Picture decode(std::string_view data);

    // As turned upright.
    int width() const;
    int height() const;

    // Shrunk with a Lanczos filter to fit a `side` by `side` box (never enlarged) and encoded
    // as JPEG at `quality` (1 to 100) with optimised Huffman tables and no metadata. Throws
    // ImageError when the file is damaged or encoding fails. Safe to call from several
    // threads at once.
    std::string jpeg(int side, int quality) const;

private:
    struct Source;
    explicit Picture(std::shared_ptr<const Source> source);
    std::shared_ptr<const Source> source_;
};

// A thumbnail of the image `data` as JPEG at `quality`: shrunk to fit a `width` by `height` box
// (never enlarged), its orientation tag not applied, any alpha band dropped (not laid on a
// background), 8-bit RGB. The same formats and loaders as Picture::decode; the pixel cap
// judges the frame as the decoder gives it, after JPEG and WebP have shrunk it while loading
// (2, 4 or 8 times), so a phone's largest photos pass. Throws ImageError.
std::string thumbnail_jpeg(std::string_view data, int width, int height, int quality);

}  // namespace corvane::util::image
