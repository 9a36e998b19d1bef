#pragma once

// The files Muse "makes": PNG images drawn here and short MP4 clips that ffmpeg makes once
// per picture size and that are kept in a cache folder for later runs.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::musesim {

struct Shape {
    int width;
    int height;
    auto operator<=>(const Shape&) const = default;
};

// The picture size for an aspect ratio such as "9:16"; portrait for anything unknown.
Shape shape_of(std::string_view ratio);

// An opaque PNG of the size, coloured by `seed`.
std::string draw_png(Shape shape, std::uint32_t seed);

// The file grown to `size` bytes by an element that readers skip (a private PNG chunk, an
// MP4 "free" box). A file that is already as large, or that has no room for the element's
// header, stays as it is.
std::string pad_png(std::string png, std::int64_t size);
std::string pad_mp4(std::string mp4, std::int64_t size);

// The default folder of the clip cache: "corvane-muse-sim" in the user's cache folder.
std::filesystem::path default_clip_cache();

// MP4 clips (two seconds, with sound) by picture size.
class Clips {
public:
    explicit Clips(std::filesystem::path cache) : cache_(std::move(cache)) {}

    // Makes the clips of every ratio the service knows that are not cached yet; throws when
    // ffmpeg fails or cannot be started. Blocks while ffmpeg runs.
    void prepare();
    // A prepared clip; throws std::out_of_range for a size never prepared.
    const std::string& clip(Shape shape) const { return clips_.at(shape); }

private:
    std::filesystem::path cache_;
    std::map<Shape, std::string> clips_;
};

}  // namespace corvane::musesim
