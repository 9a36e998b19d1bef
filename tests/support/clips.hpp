#pragma once

// Test clips made by the real ffmpeg from its built-in sources.

#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace corvane::test {

struct ClipShape {
    int w;
    int h;
    std::string rate;  // as ffmpeg takes it: "30", "30000/1001"
    double seconds;
    bool sound;
};

// A test-pattern clip of `shape` in the container its extension names (VP8 for .webm, else
// H.264 with AAC sound).
inline void make_clip(const std::filesystem::path& file, const ClipShape& shape) {
    const bool webm = file.extension() == ".webm";
    std::vector<std::string> cmd = {"ffmpeg",
                                    "-v",
                                    "error",
                                    "-y",
                                    "-f",
                                    "lavfi",
                                    "-i",
                                    "testsrc=size=" + std::to_string(shape.w) + "x" +
                                        std::to_string(shape.h) + ":rate=" + shape.rate};
    if (shape.sound) {
        cmd.insert(cmd.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"});
    }
    cmd.insert(cmd.end(), {"-t", std::to_string(shape.seconds), "-pix_fmt", "yuv420p"});
    if (webm) {
        cmd.insert(cmd.end(), {"-c:v", "libvpx", "-deadline", "realtime"});
    } else {
        cmd.insert(cmd.end(), {"-c:v", "libx264", "-preset", "ultrafast"});
        if (shape.sound) cmd.insert(cmd.end(), {"-c:a", "aac", "-ac", "1"});
    }
    cmd.push_back(file.string());
    const auto made = platform::run({cmd});
    ASSERT_EQ(made.exit_code, 0) << made.err;
}

}  // namespace corvane::test
