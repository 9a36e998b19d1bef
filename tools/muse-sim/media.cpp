/*
 * Produces the sample media in memory: PNG images computed pixel by pixel and MP4 clips that
 * ffmpeg encodes into a cache folder. A ratio is first turned into a Shape, which sets an image's
 * dimensions and is also the key a clip is stored under. Clips must be prepared before they are
 * looked up, while images need no setup. Padding works on finished files and relies on their
 * layout: a PNG ends in a fixed-size end chunk, and an MP4 can take another box after its last
 * one.
 */
#include "media.hpp"

#include "platform/process.hpp"
#include "util/files.hpp"

#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cstdlib>
#include <random>
#include <stdexcept>

namespace corvane::musesim {
namespace {

namespace fs = std::filesystem;

// The first entry is the fallback for unknown ratios, so order matters. Sides must stay even,
// because H.264 in yuv420p halves the colour planes in both directions.
constexpr std::array<std::pair<std::string_view, Shape>, 5> kShapes = {{
    {"9:16", {360, 640}},
    {"16:9", {640, 360}},
    {"1:1", {480, 480}},
    {"4:3", {640, 480}},
    {"3:4", {480, 640}},
}};

constexpr std::string_view kPngEnd = "IEND";
constexpr std::size_t kChunkOverhead = 12;  // length, type and checksum
constexpr std::size_t kBoxHeader = 8;       // size and type

// Most significant byte first, the order both PNG and MP4 use.
void put_u32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// The length counts `data` alone, while the checksum covers type and data. `type` must have four
// bytes, and an empty `data` still needs a non-null pointer, since zlib's crc32 restarts on null.
std::string png_chunk(std::string_view type, std::string_view data) {
    std::string chunk;
    put_u32(chunk, static_cast<std::uint32_t>(data.size()));
    chunk.append(type);
    chunk.append(data);
    auto crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    put_u32(chunk, static_cast<std::uint32_t>(crc));
    return chunk;
}

std::string deflate(const std::string& raw) {
    // `size` goes in as the worst-case capacity and comes back as the length actually written,
    // hence the resize below.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
                  reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                  6) != Z_OK) {
        throw std::runtime_error("zlib không nén được ảnh");
    }
    packed.resize(size);
    return packed;
}

std::string make_clip(const fs::path& cache, Shape shape) {
    const std::string size = std::to_string(shape.width) + "x" + std::to_string(shape.height);
    const fs::path target = cache / ("clip_" + size + ".mp4");
    if (fs::exists(target)) return util::files::read_whole(target);
    fs::create_directories(cache);
    // Other services may fill the same cache at the same time: each writes a file of its own
    // and renames it into place.
    const fs::path partial = cache / ("clip_" + size + "." + std::to_string(::getpid()) + ".part");
    // The explicit "-f mp4" is needed because ffmpeg cannot infer the format from a name ending in
    // ".part"; "-y" overwrites a leftover partial file instead of asking.
    const platform::Command command{{"ffmpeg",     "-v",
                                     "error",      "-y",
                                     "-f",         "lavfi",
                                     "-i",         "testsrc2=size=" + size + ":rate=24:duration=2",
                                     "-f",         "lavfi",
                                     "-i",         "sine=frequency=440:duration=2",
                                     "-c:v",       "libx264",
                                     "-preset",    "veryfast",
                                     "-pix_fmt",   "yuv420p",
                                     "-c:a",       "aac",
                                     "-shortest",  "-movflags",
                                     "+faststart", "-f",
                                     "mp4",        partial.string()}};
    const auto finished = platform::run(command, std::chrono::minutes(2));
    if (finished.exit_code != 0 || finished.timed_out) {
        // Cleanup errors are swallowed so that the exception carries ffmpeg's own message.
        std::error_code ignored;
        fs::remove(partial, ignored);
        throw std::runtime_error("ffmpeg không tạo được video mẫu: " + finished.err);
    }
    // Both names are in one folder, so the rename is atomic and a reader finds either no clip or a
    // whole one.
    fs::rename(partial, target);
    return util::files::read_whole(target);
}

}  // namespace

Shape shape_of(std::string_view ratio) {
    for (const auto& [name, shape] : kShapes) {
        if (name == ratio) return shape;
    }
    return kShapes.front().second;
}

std::string draw_png(Shape shape, std::uint32_t seed) {
    const std::array<int, 3> from = {static_cast<int>(seed & 0xff),
                                     static_cast<int>((seed >> 8) & 0xff),
                                     static_cast<int>((seed >> 16) & 0xff)};
    // Each row is a filter byte plus three bytes per pixel: 1081 bytes for a width of 360.
    const std::size_t row = 1 + 3 * static_cast<std::size_t>(shape.width);
    std::string raw(row * static_cast<std::size_t>(shape.height), '\0');
    for (int y = 0; y < shape.height; ++y) {
        char* line = raw.data() + row * static_cast<std::size_t>(y);
        line[0] = 0;  // no filter
        for (int x = 0; x < shape.width; ++x) {
            // A diagonal blend from the seed's colour to its complement, with bands.
            const int mix = 255 * (x + y) / (shape.width + shape.height);
            // Bands are 40 steps of x + 2y wide: 0 to 39 is darkened, 40 to 79 is not.
            const bool band = ((x + 2 * y) / 40) % 2 == 0;
            for (int c = 0; c < 3; ++c) {
                // With a channel of 200, mix 0 gives 200 and mix 254 gives 55; a band lowers the
                // 200 to 175.
                int value = (from[c] * (255 - mix) + (255 - from[c]) * mix) / 255;
                if (band) value = value * 7 / 8;
                line[1 + 3 * x + c] = static_cast<char>(value);
            }
        }
    }
    std::string header;
    put_u32(header, static_cast<std::uint32_t>(shape.width));
    put_u32(header, static_cast<std::uint32_t>(shape.height));
    // The length is passed because the zero bytes would otherwise end the string early.
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
    return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", header) +
           png_chunk("IDAT", deflate(raw)) + png_chunk(kPngEnd, "");
}

std::string pad_png(std::string png, std::int64_t size) {
    const auto wanted = static_cast<std::size_t>(std::max<std::int64_t>(size, 0));
    // The smallest possible growth is an empty chunk of 12 bytes, so smaller gaps leave the file
    // unchanged. Growing 1000 bytes to 1500 takes 488 bytes of filler.
    if (wanted < png.size() + kChunkOverhead) return png;
    const std::string filler(wanted - png.size() - kChunkOverhead, '\0');
    // Inserted just before the end chunk, which must stay last and occupies exactly the final 12
    // bytes. The lowercase "c" marks the chunk as one that decoders may ignore.
    png.insert(png.size() - kChunkOverhead, png_chunk("cvPd", filler));
    return png;
}

std::string pad_mp4(std::string mp4, std::int64_t size) {
    const auto wanted = static_cast<std::size_t>(std::max<std::int64_t>(size, 0));
    if (wanted < mp4.size() + kBoxHeader) return mp4;
    // Unlike a PNG length, a box size includes its own header: growing 1000 bytes to 1500 writes
    // 500 here, followed by "free" and 492 zeros.
    const std::size_t box = wanted - mp4.size();
    put_u32(mp4, static_cast<std::uint32_t>(box));
    mp4 += "free";
    mp4.append(box - kBoxHeader, '\0');
    return mp4;
}

// A variable that is set but empty counts as unset.
fs::path default_clip_cache() {
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache) {
        return fs::path(cache) / "corvane-muse-sim";
    }
    if (const char* home = std::getenv("HOME"); home && *home) {
        return fs::path(home) / ".cache" / "corvane-muse-sim";
    }
    return fs::temp_directory_path() / "corvane-muse-sim";
}

void Clips::prepare() {
    for (const auto& [name, shape] : kShapes) {
        // The right side is evaluated first, so a failed clip leaves no empty entry and a later
        // call tries that size again.
        if (!clips_.contains(shape)) clips_[shape] = make_clip(cache_, shape);
    }
}

}  // namespace corvane::musesim
