#pragma once

// Finding the FFmpeg tool and reading what it says about a video.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::ffmpeg {

// The Windows process flag that keeps a console window from opening; kept for the Windows
// build, where every FFmpeg run carries it.
inline constexpr unsigned long CREATE_NO_WINDOW = 0x08000000;

// The tool's file name in the program's own "bin" folders.
#if defined(_WIN32)
inline constexpr std::string_view kToolFile = "ffmpeg.exe";
#else
inline constexpr std::string_view kToolFile = "ffmpeg";
#endif

// What the tool shows about a video. `w` and `h` are both present or both absent.
struct ProbeInfo {
    std::optional<int> w;
    std::optional<int> h;
    std::optional<double> fps;
    double dur = 0.0;
    bool audio = false;

    bool operator==(const ProbeInfo&) const = default;
};

// The places looked at, in order: beside the program, the resources folder, PATH, and the
// usual install folders of the three platforms.
std::vector<std::string> ffmpeg_candidates();

// The first candidate that is an existing regular file, or nullopt. Looked up anew each time.
std::optional<std::string> ffmpeg_path();

// Reads the tool's description of its input (its error stream). Throws std::invalid_argument
// when a matched number does not read as a number.
ProbeInfo parse_probe(std::string_view error_text);

// Runs `ff -hide_banner -i <path>` and parses its error stream; the exit status does not
// matter. Throws when the tool cannot be started. Blocks until the tool has exited.
ProbeInfo probe(const std::string& ff, const std::string& path);

}  // namespace corvane::ffmpeg
