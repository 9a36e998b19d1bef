// The pixel cap, and bitmaps decoded by our own reader.
#include "media_files.hpp"
#include "util/bmp.hpp"
#include "util/image.hpp"

#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace corvane::test {
namespace {

using util::image::ImageError;

// Writes the low `bytes` bytes of the value, least significant first, as bitmap fields are stored:
// le(0xF800, 2) gives 00 F8.
std::string le(std::uint32_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

// A bitmap with a 40-byte header; `extra` follows the header (masks, palette).
std::string bmp(std::int32_t width, std::int32_t height, int bpp, std::uint32_t compression,
                const std::string& extra, const std::string& pixels, std::uint32_t colours = 0) {
    // The fields follow the format's fixed order: header size, width, height, planes, bits a
    // pixel, compression, data size, two resolutions, colours used and colours that matter. A
    // negative height passes through the cast as two's complement, so -2 is stored as FE FF FF FF
    // and marks rows stored top first.
    const std::string info = le(40, 4) + le(static_cast<std::uint32_t>(width), 4) +
                             le(static_cast<std::uint32_t>(height), 4) + le(1, 2) +
                             le(static_cast<std::uint32_t>(bpp), 2) + le(compression, 4) +
                             le(static_cast<std::uint32_t>(pixels.size()), 4) + le(2835, 4) +
                             le(2835, 4) + le(colours, 4) + le(0, 4);
    // Pixels start after the 14-byte file header, the 40-byte header and `extra`: at 54 with
    // nothing extra, at 70 with four 4-byte masks.
    const auto offset = static_cast<std::uint32_t>(14 + info.size() + extra.size());
    return "BM" + le(offset + static_cast<std::uint32_t>(pixels.size()), 4) + le(0, 4) +
           le(offset, 4) + info + extra + pixels;
}

// A PNG whose header chunk is valid, checksum included, so a reader accepts the size it states.
// The data chunk is four meaningless bytes with a zero checksum, so the picture itself cannot be
// decoded.
std::string png_claiming(std::uint32_t width, std::uint32_t height) {
    auto be = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 8), static_cast<char>(v)};
    };
    // The length is given because the bytes contain zeros, which would end a plain literal. Width,
    // height and these five bytes make up the 13 announced below.
    std::string ihdr = "IHDR" + be(width) + be(height) + std::string("\x08\x02\x00\x00\x00", 5);
    // The checksum covers the chunk's type and data, while the length written before them counts
    // the data alone.
    const auto crc =
        crc32(0, reinterpret_cast<const Bytef*>(ihdr.data()), static_cast<uInt>(ihdr.size()));
    return std::string("\x89PNG\r\n\x1a\n", 8) + be(13) + ihdr +
           be(static_cast<std::uint32_t>(crc)) + be(4) + "IDAT" + "abcd" + be(0);
}

// 20000 by 20000 is 400 million pixels, yet each file carries only a few bytes of data. Comparing
// the message matters: a decoder that looked at the data before the size would fail as well, but
// with another error.
TEST(PixelCap, RefusesAHugeFrameBeforeDecodingIt) {
    for (const std::string& data :
         {bmp(20000, 20000, 24, 0, "", std::string(64, '\0')), png_claiming(20000, 20000)}) {
        try {
            util::image::Picture::decode(data);
            ADD_FAILURE() << "decoded";
        } catch (const ImageError& error) {
            EXPECT_STREQ(error.what(), "Ảnh quá lớn để xử lý");
        }
    }
    // Conversion to PNG is an entry point of its own and must apply the same cap.
    try {
        util::image::to_png(png_claiming(20000, 20000));
        ADD_FAILURE() << "converted";
    } catch (const ImageError& error) {
        EXPECT_STREQ(error.what(), "Ảnh quá lớn để xử lý");
    }
}

// Expected pixels are red, green, blue triples, or quads with alpha where the file has an alpha
// mask. They carry no row padding, unlike the rows in the file.
struct BmpCase {
    const char* name;
    std::string data;
    int width;
    int height;
    std::vector<unsigned char> pixels;  // top to bottom
};

// GoogleTest finds this by name and prints the case's name in place of the object's raw bytes.
void PrintTo(const BmpCase& c, std::ostream* out) {
    *out << c.name;
}

class Bitmap : public ::testing::TestWithParam<BmpCase> {};

// Each file is decoded twice: by the bitmap reader alone, whose bytes are compared exactly, and
// through the general picture path, which must accept the same data.
TEST_P(Bitmap, DecodesToRowsTopToBottom) {
    const BmpCase& c = GetParam();
    const auto pixels = util::image::decode_bmp(c.data, util::image::kMaxPixels);
    EXPECT_EQ(pixels.width, c.width);
    EXPECT_EQ(pixels.height, c.height);
    EXPECT_EQ(pixels.data, c.pixels);
    const auto picture = util::image::Picture::decode(c.data);
    EXPECT_EQ(picture.width(), c.width);
    // JPEG has no alpha channel, so the cases with alpha must also come out with three bands.
    EXPECT_EQ(decoded_size(picture.jpeg(100, 90)).bands, 3);
}

// Bitmap rows are padded to a multiple of four bytes: two 24-bit pixels take 6, so 2 more follow.
const std::string kPad2("\0\0", 2);
// Masks for red, green, blue and alpha, in that order. With them 0x80112233 splits into red 11,
// green 22, blue 33 and alpha 80.
const std::string kMasks32 = le(0xFF0000, 4) + le(0xFF00, 4) + le(0xFF, 4) + le(0xFF000000, 4);

// Colours in the files are stored blue first, so 00 00 FF is red, and a palette entry adds a
// fourth, unused byte. In Palette8 the indexes 0, 1, 0 give red, blue, red. In Palette1 the byte
// A0 starts with bits 1, 0, 1, read from the high end: white, black, white. In BitFields565 a full
// five-bit channel, 31, must widen to 255, not to 248. ZeroAlphaMeansOpaque differs from the case
// before it only in its alpha byte, which is expected back as FF.
INSTANTIATE_TEST_SUITE_P(Image, Bitmap,
                         ::testing::Values(
                             // Rows stored bottom first: blue white, then red green.
                             BmpCase{"BottomUp24",
                                     bmp(2, 2, 24, 0, "",
                                         std::string("\xff\0\0\xff\xff\xff", 6) + kPad2 +
                                             std::string("\0\0\xff\0\xff\0", 6) + kPad2),
                                     2,
                                     2,
                                     {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255}},
                             BmpCase{"TopDown24",
                                     bmp(2, -2, 24, 0, "",
                                         std::string("\0\0\xff\0\xff\0", 6) + kPad2 +
                                             std::string("\xff\0\0\xff\xff\xff", 6) + kPad2),
                                     2,
                                     2,
                                     {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255}},
                             // The colour count of a true-colour file is a hint, whatever its size.
                             BmpCase{"TrueColourWithAHugeColourCount",
                                     bmp(1, 1, 24, 0, "", std::string("\0\0\xff\0", 4), 0xFFFFFFFF),
                                     1,
                                     1,
                                     {255, 0, 0}},
                             BmpCase{"Palette8",
                                     bmp(3, 1, 8, 0, std::string("\0\0\xff\0\xff\0\0\0", 8),
                                         std::string("\0\1\0\0", 4), 2),
                                     3,
                                     1,
                                     {255, 0, 0, 0, 0, 255, 255, 0, 0}},
                             BmpCase{"Palette1",
                                     bmp(3, 1, 1, 0, std::string("\0\0\0\0\xff\xff\xff\0", 8),
                                         std::string("\xa0\0\0\0", 4), 2),
                                     3,
                                     1,
                                     {255, 255, 255, 0, 0, 0, 255, 255, 255}},
                             BmpCase{"AlphaBitFields32",
                                     bmp(1, 1, 32, 6, kMasks32, le(0x80112233, 4)),
                                     1,
                                     1,
                                     {0x11, 0x22, 0x33, 0x80}},
                             BmpCase{"ZeroAlphaMeansOpaque",
                                     bmp(1, 1, 32, 6, kMasks32, le(0x00112233, 4)),
                                     1,
                                     1,
                                     {0x11, 0x22, 0x33, 0xFF}},
                             BmpCase{"BitFields565",
                                     bmp(2, 1, 16, 3, le(0xF800, 4) + le(0x07E0, 4) + le(0x001F, 4),
                                         le(0xF800, 2) + le(0x001F, 2)),
                                     2,
                                     1,
                                     {255, 0, 0, 0, 0, 255}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BitmapFile, DamagedOrUnsupportedFilesAreRefused) {
    // One complete row of two 24-bit pixels, 8 bytes with padding. It is enough for a 2 by 1
    // picture, while 2 by 2 needs 16 bytes.
    const std::string row = std::string("\0\0\xff\0\xff\0", 6) + kPad2;
    for (const std::string& data : {
             bmp(2, 1, 24, 1, "", row),                               // run-length coded
             bmp(2, 2, 24, 0, "", row),                               // a row missing
             bmp(2, 1, 8, 0, std::string(4, '\0'), "\x05\0\0\0", 1),  // index past the palette
             bmp(0, 1, 24, 0, "", row),                               // no width
             bmp(2, 1, 12, 0, "", row),                               // 12 bits a pixel
             std::string("BM\x36\0\0\0", 6),                          // cut short
         }) {
        // The type matters: damage must surface as ImageError, the type a caller catches, not as
        // some other exception.
        EXPECT_THROW(util::image::decode_bmp(data, util::image::kMaxPixels), ImageError);
    }
}

}  // namespace
}  // namespace corvane::test
