#pragma once

// Cache entries made once however many ask at the same time, and the video frame that becomes
// a thumbnail: taken by FFmpeg under a temporary name of each attempt's own and renamed into
// place only when whole.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane::ffmpeg {

namespace fs = std::filesystem;

// The cache entry when a non-empty file is there.
std::optional<fs::path> cached(const fs::path& entry);

// The cache entry when a non-empty file is there, else what `make` gives. One making per entry
// at a time: a request for an entry that is being made waits for that making and shares its
// outcome, error included. `make` runs on the calling thread.
std::optional<fs::path> make_once(const fs::path& entry,
                                  const std::function<std::optional<fs::path>()>& make);

// How a frame thumbnail is taken: the seek times tried in turn, and each run's time limit.
struct FrameTries {
    std::vector<std::string> seeks;
    std::chrono::seconds limit;
};

// Takes a frame of `source`, `width` wide, into `entry`: the first seek time that gives a
// non-empty file wins. nullopt when none does. Throws when FFmpeg cannot be started or a run
// passes the limit (then no further seek is tried). Nothing but `entry` is left behind. At most
// three calls run at once in the whole program, whoever makes them; the others wait.
std::optional<fs::path> take_frame(const std::string& ff, const std::string& source, int width,
                                   const fs::path& entry, const FrameTries& tries);

// The command that takes one frame at `seek` from `source` into `out`.
std::vector<std::string> frame_command(const std::string& ff, const std::string& seek,
                                       const std::string& source, int width,
                                       const std::string& out);

}  // namespace corvane::ffmpeg
