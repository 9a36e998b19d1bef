/*
 * Turns the bytes of an uncompressed bitmap into rows of RGB or RGBA, top row first. The work has
 * two stages: layout_of reads the headers into a Layout and refuses unsupported combinations, then
 * decode_bmp checks the size and data length against it and converts the pixels. Pixels of up to 8
 * bits go through the palette, wider ones through one Channel per colour. Header fields and wide
 * pixels are read by read_le, whose bounds check turns a short file into an ImageError.
 */
#include "util/bmp.hpp"

#include "util/image.hpp"

#include <array>
#include <bit>
#include <cstdlib>
#include <string>

namespace corvane::util::image {
namespace {

constexpr std::uint32_t kPlain = 0;
constexpr std::uint32_t kBitFields = 3;
constexpr std::uint32_t kAlphaBitFields = 6;
constexpr std::size_t kFileHeader = 14;

[[noreturn]] void damaged(const std::string& why) {
    throw ImageError("Không đọc được ảnh BMP: " + why);
}

// Little-endian reads that never pass the end of the data.
std::uint32_t read_le(std::string_view d, std::size_t at, std::size_t bytes) {
    if (at + bytes > d.size()) damaged("tệp bị cắt ngắn");
    std::uint32_t value = 0;
    // The first byte is the lowest on any machine: 0x36 0x04 gives 0x0436.
    for (std::size_t i = 0; i < bytes; ++i)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + i])) << (8 * i);
    return value;
}

std::uint32_t u32(std::string_view d, std::size_t at) {
    return read_le(d, at, 4);
}
std::uint16_t u16(std::string_view d, std::size_t at) {
    return static_cast<std::uint16_t>(read_le(d, at, 2));
}

// One colour channel of a packed pixel, as a mask names it, widened or narrowed to 8 bits.
class Channel {
public:
    explicit Channel(std::uint32_t mask = 0)
        : mask_(mask), shift_(std::countr_zero(mask)), bits_(std::popcount(mask)) {
        // Shifted down, a mask must be one run of ones: 0x7C00 becomes 0x1F, five by both counts,
        // while 0x5 has two ones but a run of one and is refused. Zero is tested first because its
        // shift would be 32, undefined for a 32-bit value.
        if (mask != 0 && std::popcount(mask >> shift_) != std::countr_one(mask >> shift_))
            damaged("mặt nạ màu không liền");
    }
    bool present() const { return mask_ != 0; }
    unsigned char of(std::uint32_t pixel) const {
        if (!present()) return 255;
        const std::uint32_t value = (pixel & mask_) >> shift_;
        // Wide channels keep their top eight bits: ten-bit 1023 >> 2 is 255.
        if (bits_ >= 8) return static_cast<unsigned char>(value >> (bits_ - 8));
        // Scaling, unlike a plain shift, lets the largest value reach 255: with five bits 31 gives
        // 255 and 16 gives 131, rounded down.
        return static_cast<unsigned char>(value * 255 / ((1u << bits_) - 1));
    }

private:
    std::uint32_t mask_;
    int shift_;
    int bits_;
};

struct Layout {
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool top_down = false;
    int bpp = 0;
    std::size_t palette_at = 0;
    std::size_t palette_entry = 4;  // bytes of one palette colour
    std::size_t colours = 0;
    std::array<Channel, 4> channels;  // red, green, blue, alpha
};

Layout layout_of(std::string_view d) {
    Layout l;
    const std::uint32_t header = u32(d, kFileHeader);
    std::uint32_t compression = kPlain;
    if (header == 12) {
        l.width = u16(d, 18);
        l.height = static_cast<std::int16_t>(u16(d, 20));
        l.bpp = u16(d, 24);
        l.palette_entry = 3;
    } else if (header >= 40) {
        l.width = static_cast<std::int32_t>(u32(d, 18));
        l.height = static_cast<std::int32_t>(u32(d, 22));
        l.bpp = u16(d, 28);
        compression = u32(d, 30);
        l.colours = u32(d, 46);
    } else {
        damaged("phần đầu không hợp lệ");
    }
    l.top_down = l.height < 0;
    // Held in 64 bits, so even -2147483648 can be negated.
    l.height = std::llabs(l.height);
    l.palette_at = kFileHeader + header;
    if (compression == kBitFields || compression == kAlphaBitFields) {
        // Masks inside a long header, else right after the short one.
        std::size_t at = kFileHeader + 40;
        if (header < 52) l.palette_at += compression == kAlphaBitFields ? 16 : 12;
        for (std::size_t c = 0; c < 3; ++c)
            l.channels[c] = Channel(u32(d, at + 4 * c));
        // The alpha mask, at byte 66, is read only if the header is long enough to hold it or the
        // compression type announces it.
        if (header >= 56 || compression == kAlphaBitFields)
            l.channels[3] = Channel(u32(d, at + 12));
    } else if (compression == kPlain) {
        if (l.bpp == 16)
            l.channels = {Channel(0x7C00), Channel(0x03E0), Channel(0x001F), Channel()};
        // The top byte of a plain 32-bit pixel gets no channel, so the result is RGB.
        if (l.bpp >= 24)
            l.channels = {Channel(0xFF0000), Channel(0xFF00), Channel(0xFF), Channel()};
    } else {
        damaged("kiểu nén không hỗ trợ");
    }
    const bool palette = l.bpp == 1 || l.bpp == 4 || l.bpp == 8;
    if (!palette && l.bpp != 16 && l.bpp != 24 && l.bpp != 32) damaged("số bit mỗi điểm ảnh lạ");
    if (palette && compression != kPlain) damaged("bảng màu kèm mặt nạ");
    if (!palette && !l.channels[0].present()) damaged("thiếu mặt nạ màu");
    if (palette) {
        const std::size_t most = std::size_t{1} << l.bpp;
        // A count of 0 stands for the full table, 256 colours at 8 bits.
        l.colours = l.colours == 0 ? most : l.colours;
        if (l.colours > most) damaged("bảng màu quá dài");
    } else {
        l.colours = 0;  // a true-colour file's table only hints at display colours
    }
    return l;
}

}  // namespace

bool looks_like_bmp(std::string_view data) {
    return data.starts_with("BM");
}

Pixels decode_bmp(std::string_view d, std::int64_t max_pixels) {
    if (!looks_like_bmp(d)) damaged("không phải tệp BMP");
    const Layout l = layout_of(d);
    if (l.width <= 0 || l.height <= 0) damaged("kích thước không hợp lệ");
    if (l.width * l.height > max_pixels) throw ImageError("Ảnh quá lớn để xử lý");
    // Rows are padded to four bytes: 5 pixels of 24 bits are 120 bits, and (120 + 31) / 32 * 4
    // gives 16 bytes.
    const auto stride = static_cast<std::size_t>((l.bpp * l.width + 31) / 32 * 4);
    const std::size_t offset = u32(d, 10);
    // The offset is compared first so that the subtraction cannot wrap. The palette branch below
    // reads its bytes unchecked and relies on every row lying inside the data.
    if (offset > d.size() || (d.size() - offset) / stride < static_cast<std::size_t>(l.height))
        damaged("thiếu dữ liệu điểm ảnh");
    std::vector<std::array<unsigned char, 3>> palette(l.colours);
    for (std::size_t i = 0; i < l.colours; ++i) {
        const std::size_t at = l.palette_at + i * l.palette_entry;
        // The offset is already known to lie within the data, so this also bounds the three reads
        // below.
        if (at + 3 > offset) damaged("bảng màu đè lên điểm ảnh");
        // Stored as blue, green, red; turned round here.
        palette[i] = {static_cast<unsigned char>(d[at + 2]), static_cast<unsigned char>(d[at + 1]),
                      static_cast<unsigned char>(d[at])};
    }

    Pixels out;
    out.width = static_cast<int>(l.width);
    out.height = static_cast<int>(l.height);
    out.bands = l.channels[3].present() ? 4 : 3;
    out.data.resize(static_cast<std::size_t>(l.width * l.height) * out.bands);
    bool any_alpha = false;
    unsigned char* px = out.data.data();
    for (std::int64_t y = 0; y < l.height; ++y) {
        const std::size_t row =
            offset + stride * static_cast<std::size_t>(l.top_down ? y : l.height - 1 - y);
        for (std::int64_t x = 0; x < l.width; ++x, px += out.bands) {
            const std::size_t bit = static_cast<std::size_t>(x) * l.bpp;
            if (l.bpp <= 8) {
                const auto byte = static_cast<unsigned char>(d[row + bit / 8]);
                // The leftmost pixel sits in the highest bits: at 4 bits a pixel, x = 1 starts at
                // bit 4, so the shift is 0 and the low half is taken.
                const std::size_t index = (byte >> (8 - l.bpp - bit % 8)) & ((1u << l.bpp) - 1);
                if (index >= palette.size()) damaged("chỉ số màu ngoài bảng màu");
                std::copy(palette[index].begin(), palette[index].end(), px);
                continue;
            }
            const std::uint32_t pixel =
                read_le(d, row + bit / 8, static_cast<std::size_t>(l.bpp / 8));
            for (int c = 0; c < out.bands; ++c)
                px[c] = l.channels[static_cast<std::size_t>(c)].of(pixel);
            any_alpha = any_alpha || (out.bands == 4 && px[3] != 0);
        }
    }
    // Many writers leave the alpha bytes at zero: such an image is opaque, not invisible.
    if (out.bands == 4 && !any_alpha) {
        for (std::size_t i = 3; i < out.data.size(); i += 4)
            out.data[i] = 255;
    }
    return out;
}

}  // namespace corvane::util::image
