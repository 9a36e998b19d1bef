// Measures what a merge job adds on top of the FFmpeg runs it makes.
//
//   merge_overhead prepare <dir>  makes 6 clips (720x1280, 5 s) and <dir>/direct.sh, which
//                                 runs exactly the job's FFmpeg command lines one by one
//   merge_overhead merge <dir>    runs a merge job of the 6 clips and waits for its end
//
// bench/merge_overhead.sh times both with hyperfine.

#include "ffmpeg/ffmpeg.hpp"
#include "merger/merge_job.hpp"
#include "paths.hpp"
#include "platform/process.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

namespace fs = std::filesystem;
using namespace corvane;

namespace {

// Both modes name the inputs clip0.mp4 to clip5.mp4 from this count, so merge needs a folder that
// prepare has filled.
constexpr int kClips = 6;

std::string clip(const fs::path& dir, int i) {
    return (dir / ("clip" + std::to_string(i) + ".mp4")).string();
}

// Single quotes keep sh from expanding anything in the argument. A quote inside it closes the
// string, adds an escaped quote and opens the string again: it's becomes 'it'\''s'.
std::string quoted(const std::string& arg) {
    std::string out = "'";
    for (char c : arg)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Both output streams are discarded, so the time of the script does not include printing to a
// terminal.
std::string script_line(const std::vector<std::string>& cmd) {
    std::string line;
    for (const auto& arg : cmd)
        line += quoted(arg) + " ";
    return line + ">/dev/null 2>&1\n";
}

int prepare(const fs::path& dir) {
    fs::create_directories(dir / "direct");
    for (int i = 0; i < kClips; ++i) {
        // Both lavfi sources are endless; -t 5 is what ends the clip. The -y lets prepare run
        // again over an old folder.
        const auto made =
            platform::run({{"ffmpeg", "-v",      "error",     "-y",
                            "-f",     "lavfi",   "-i",        "testsrc=size=720x1280:rate=30",
                            "-f",     "lavfi",   "-i",        "sine=frequency=440",
                            "-t",     "5",       "-pix_fmt",  "yuv420p",
                            "-c:v",   "libx264", "-preset",   "veryfast",
                            "-c:a",   "aac",     clip(dir, i)}});
        if (made.exit_code != 0) {
            std::cerr << made.err;
            return 1;
        }
    }
    const std::string ff = *merger::ffmpeg_path();
    std::ofstream script(dir / "direct.sh");
    // set -e stops at the first failing command, so a broken run cannot pass for a fast one. After
    // the cd, the relative list.txt lands in direct, where the join command looks for it.
    script << "#!/bin/sh\nset -e\ncd " << quoted((dir / "direct").string()) << "\n";
    std::vector<merger::ProbeInfo> infos;
    // The leading ! turns the expected failure of a probe into success; the probe results kept
    // here also feed the command lines below.
    for (int i = 0; i < kClips; ++i) {
        infos.push_back(merger::probe(ff, clip(dir, i)));
        // The job probes every input first; the tool ends those runs with status 1.
        script << "! " << script_line({ff, "-hide_banner", "-i", clip(dir, i)});
    }
    // The first clip sets the size and frame rate to which all the clips are normalised.
    const auto [W, H] = merger::target_size(infos[0]);
    const int F = merger::target_fps(infos[0]);
    std::string list;
    for (int i = 0; i < kClips; ++i) {
        // One digit after three zeros gives four-digit names such as 0003.mp4, which holds while
        // there are at most ten clips. The list names the parts without a folder, as they lie
        // beside it.
        const std::string part = "000" + std::to_string(i) + ".mp4";
        script << script_line(merger::norm_cmd(ff, clip(dir, i), infos[static_cast<size_t>(i)], W,
                                               H, F, (dir / "direct" / part).string()));
        list += "file '" + part + "'\n";
    }
    // The list goes in as an argument of %s, so printf does not read it as a format, and its line
    // breaks survive inside the quotes.
    script << "printf %s " << quoted(list) << " > list.txt\n";
    script << script_line(merger::join_cmd(ff, (dir / "direct" / "list.txt").string(),
                                           (dir / "direct" / "out.mp4").string()));
    return 0;
}

// Exits with 0 only when the job ends in the state "done"; any other end prints the job's error
// and gives 1, which the timing tool can notice.
int merge(const fs::path& dir) {
    std::vector<std::string> files;
    for (int i = 0; i < kClips; ++i)
        files.push_back(clip(dir, i));
    const fs::path out = dir / "job" / "out.mp4";
    // Each run starts without the result of the last one; a file that does not exist is no error
    // here.
    fs::remove(out);
    const std::string id = merger::start(files, out.string(), {});
    // The end is noticed at the next poll, so the measured time can include up to about 20 ms of
    // sleep after the job is over.
    for (;;) {
        const auto record = *merger::job(id);
        if (record.ended) return record.state == "done" ? 0 : (std::cerr << record.error, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: merge_overhead prepare|merge <dir>\n";
        return 2;
    }
    paths::Inputs inputs;
    // Absolute, because direct.sh changes its folder before it uses these paths.
    inputs.base = fs::absolute(argv[2]);
    paths::load(inputs);
    const std::string mode = argv[1];
    return mode == "prepare" ? prepare(inputs.base) : merge(inputs.base);
}
