/*
 * Makes pictures on disk for the tests and reads encoded pictures back, using libvips. The writers
 * build an image from random noise or from two coloured halves and pass it to a PNG or JPEG saver;
 * the readers open encoded bytes and report size or colour. Both paths start the library first.
 * Images in libvips are lazy, so pixels are computed when a save or a point lookup asks for them.
 */
#include "media_files.hpp"

#include <vips/vips8>

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <vector>

namespace corvane::test {
namespace {

using vips::VImage;

void start() {
    static std::once_flag once;
    // If the start throws, call_once does not count it as done, and the next caller tries again.
    std::call_once(once, [] {
        if (VIPS_INIT("muse-tests") != 0) throw std::runtime_error("libvips did not start");
    });
}

VImage noise(int width, int height, int bands) {
    std::vector<VImage> planes;
    for (int b = 0; b < bands; ++b) {
        // A seed per band keeps the bands different, so the result is coloured rather than grey,
        // and makes every run draw the same picture. The cast clips values outside 0 to 255.
        planes.push_back(
            VImage::gaussnoise(
                width, height,
                VImage::option()->set("mean", 128.0)->set("sigma", 80.0)->set("seed", 7 + b))
                .cast(VIPS_FORMAT_UCHAR));
    }
    return VImage::bandjoin(planes).copy(
        VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Left half one colour, right half another.
VImage halves(int width, int height, std::vector<double> left, std::vector<double> right) {
    // Band 0 of xyz holds the x coordinate. At width 200 the mask is set for columns 0 to 99,
    // which take `left`.
    const VImage mask = VImage::xyz(width, height)[0] < width / 2;
    return mask.ifthenelse(left, right)
        .cast(VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

void save_jpeg(VImage image, const std::filesystem::path& path, int quality, int orientation) {
    if (orientation != 0) {
        // Metadata must be set on a private copy, as libvips may share an image between users.
        image = image.copy();
        image.set("orientation", orientation);
    }
    image.jpegsave(path.c_str(), VImage::option()->set("Q", quality));
}

VImage opened(const std::string& bytes) {
    start();
    // The image refers to the caller's bytes without copying them, so they must outlive it.
    return VImage::new_from_buffer(bytes.data(), bytes.size(), "");
}

}  // namespace

void noise_png(const std::filesystem::path& path, int width, int height, bool alpha) {
    start();
    noise(width, height, alpha ? 4 : 3)
        .pngsave(path.c_str(), VImage::option()->set("compression", 1));
}

void noise_jpeg(const std::filesystem::path& path, int width, int height, int quality,
                int orientation) {
    start();
    save_jpeg(noise(width, height, 3), path, quality, orientation);
}

void half_transparent_png(const std::filesystem::path& path, int width, int height) {
    start();
    halves(width, height, {255, 0, 0, 0}, {0, 0, 255, 255}).pngsave(path.c_str());
}

void two_colour_jpeg(const std::filesystem::path& path, int width, int height, int orientation) {
    start();
    save_jpeg(halves(width, height, {255, 0, 0}, {0, 0, 255}), path, 95, orientation);
}

Decoded decoded_size(const std::string& bytes) {
    const VImage image = opened(bytes);
    return {image.width(), image.height(), image.bands()};
}

std::array<int, 3> colour_at(const std::string& bytes, int x, int y) {
    const std::vector<double> pixel = opened(bytes).getpoint(x, y);
    return {static_cast<int>(pixel.at(0)), static_cast<int>(pixel.at(1)),
            static_cast<int>(pixel.at(2))};
}

}  // namespace corvane::test
