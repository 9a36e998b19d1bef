// Decoding outside images by their magic bytes and writing them as PNG.
#include "util/image.hpp"
#include "support/png.hpp"

#include <gtest/gtest.h>

namespace corvane::util::image {
namespace {

TEST(Image, SniffsTheFormatFromTheFirstBytes) {
    // The WEBP sample holds three zero bytes, so its length of 16 is given: built from the bare
    // pointer, the string would end after \x10.
    const std::vector<std::pair<std::string, std::string>> cases{
        {test::tiny_png(), "png"},
        {std::string("\xff\xd8\xff\xe0rest", 8), "jpeg"},
        {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "webp"},
        {"GIF89a...", "gif"},
        {"GIF87a...", "gif"},
        {"BM bitmap", ""},
        {"<svg xmlns=", ""},
        {"", ""},
    };
    for (const auto& [data, format] : cases)
        EXPECT_EQ(sniff(data), format) << format;
}

TEST(Image, APngComesBackAsAWholePng) {
    const std::string png = to_png(test::tiny_png());
    EXPECT_EQ(sniff(png), "png");
    // The output is fed back in, so it has to decode again, not merely start like a PNG.
    EXPECT_EQ(sniff(to_png(png)), "png");
}

TEST(Image, AnythingElseIsRefused) {
    std::string truncated = test::tiny_png();
    // Forty bytes keep the 8-byte signature and the 25-byte header chunk, so the format is
    // recognised and decoding has to fail. The JPEG sample below works the same way.
    truncated.resize(40);
    for (const auto& data :
         {std::string("<svg xmlns='http://www.w3.org/2000/svg'/>"), std::string("BM\x36\0\0\0", 6),
          truncated, std::string("\xff\xd8\xff\xe0 not really", 15), std::string()}) {
        EXPECT_THROW(to_png(data), ImageError);
    }
}

}  // namespace
}  // namespace corvane::util::image
