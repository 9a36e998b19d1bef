/*
 * Checks how the program finds FFmpeg, reads a clip's properties from its printed text, takes
 * thumbnail frames and follows its progress. Small shell scripts stand in for the tool where its
 * output or timing has to be controlled, while the RealProbe tests run a real one on small clips.
 * The search depends on the install folder and on PATH, so FfmpegPath saves PATH and restores it
 * after each test.
 */
#include "ffmpeg/ffmpeg.hpp"
#include "ffmpeg/frame_thumb.hpp"
#include "ffmpeg/run.hpp"

#include "support/clips.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"
#include "util/utf8.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <sstream>

namespace corvane::ffmpeg {
namespace {

namespace fs = std::filesystem;
using test::write_file;

class FfmpegPath : public test::InstallTest {
protected:
    void SetUp() override {
        InstallTest::SetUp();
        // getenv gives null when PATH is unset, and a string cannot be built from null.
        const char* path = std::getenv("PATH");
        saved_path_ = path ? path : "";
    }
    void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

    fs::path tool_in(const fs::path& folder) {
        write_file(folder / "ffmpeg", "#!/bin/sh\nexit 0\n");
        fs::permissions(folder / "ffmpeg", fs::perms::owner_all);
        return folder / "ffmpeg";
    }

    std::string saved_path_;
};

TEST_F(FfmpegPath, TheToolBesideTheProgramWinsOverPath) {
    test::TempDir elsewhere;
    const fs::path on_path = tool_in(elsewhere.path());
    ::setenv("PATH", elsewhere.path().c_str(), 1);
    // Asked before the second tool exists, so the next answer has to come from a fresh look at the
    // disk.
    EXPECT_EQ(ffmpeg_path(), on_path.string());
    const fs::path beside = tool_in(install_ / "bin");
    EXPECT_EQ(ffmpeg_path(), beside.string());
}

TEST_F(FfmpegPath, FoldersAndMissingToolsAreSkipped) {
    fs::create_directories(install_ / "bin" / "ffmpeg");  // a folder of that name
    test::TempDir empty;
    ::setenv("PATH", empty.path().c_str(), 1);
    const auto candidates = ffmpeg_candidates();
    ASSERT_EQ(candidates.size(), 6u);
    EXPECT_EQ(candidates[0], (install_ / "bin" / "ffmpeg").string());
    EXPECT_EQ(candidates[2], "");
    EXPECT_EQ(candidates[3], "C:\\FFMPEG\\bin\\ffmpeg.exe");
    // Changing PATH does not hide these fixed places, so with a tool there the last check could
    // not hold.
    if (fs::exists("/usr/local/bin/ffmpeg") || fs::exists("/opt/homebrew/bin/ffmpeg")) {
        GTEST_SKIP() << "this machine has an ffmpeg in a fixed place";
    }
    EXPECT_EQ(ffmpeg_path(), std::nullopt);
}

// The tool's description of its input, as printed on its error stream.
class ProbeParsing : public test::InstallTest {
protected:
    // Runs the real probe on a script that copies stderr.txt to its error stream. The text sits in
    // its own file so that the shell cannot change quotes or dollar signs in it. The script exits
    // with 1, so probe must read the description despite a failing exit code.
    ProbeInfo probe_text(const std::string& error_text) {
        write_file(install_ / "bin" / "stderr.txt", error_text);
        write_file(install_ / "bin" / "ffmpeg",
                   "#!/bin/sh\ncat \"$(dirname \"$0\")/stderr.txt\" >&2\nexit 1\n");
        fs::permissions(install_ / "bin" / "ffmpeg", fs::perms::owner_all);
        return probe(*ffmpeg_path(), "clip.mp4");
    }
};

TEST_F(ProbeParsing, ReadsWhatTheToolPrints) {
    // The 0x31637661 in this line has the shape of a width and height, so the rows using it also
    // show that it is not taken for a size.
    const std::string video_line =
        "  Stream #0:0(und): Video: h264 (High) (avc1 / 0x31637661), yuv420p(tv, bt709, "
        "progressive), 720x1280 [SAR 1:1 DAR 9:16], 2370 kb/s, 30 fps, 30 tbr, 15360 tbn\n";
    struct Case {
        const char* what;
        std::string text;
        ProbeInfo expected;
    };
    // Expected values are width, height, frame rate, seconds and sound. 00:01:02.50 is 60 + 2.5 =
    // 62.5 seconds. A missing duration gives 0.0, while a missing size or rate stays empty.
    const Case cases[] = {
        {"full description",
         "Input #0, mov,mp4:\n  Duration: 00:01:02.50, start: 0.000000, bitrate: 2500 kb/s\n" +
             video_line + "  Stream #0:1(und): Audio: aac (LC), 44100 Hz, stereo, fltp, 128 kb/s\n",
         {720, 1280, 30.0, 62.5, true}},
        {"no sound",
         "  Duration: 00:00:05.00, start\n" + video_line,
         {720, 1280, 30.0, 5.0, false}},
        {"29.97 fps",
         "  Stream #0:0: Video: h264, yuv420p, 704x1248, 29.97 fps, 29.97 tbr\n",
         {704, 1248, 29.97, 0.0, false}},
        {"duration without a time",
         "  Duration: N/A, bitrate: N/A\n" + video_line,
         {720, 1280, 30.0, 0.0, false}},
        {"a video line without a size is passed over",
         "  Stream #0:0: Video: mjpeg, none\n  Stream #0:1: Video: h264, yuv420p, 640x360\n",
         {640, 360, std::nullopt, 0.0, false}},
        {"one-digit and six-digit sizes are not sizes",
         "  Stream #0:0: Video: raw, 1x1, 123456x2\n",
         {}},
        {"the size never comes from the next line",
         "  Stream #0:0: Video: h264\nfoo, 320x240\n",
         {}},
        {"nothing readable", "clip.mp4: Invalid data found when processing input\n", {}},
        {"sound alone",
         "  Stream #0:0: Audio: mp3, 44100 Hz\n",
         {std::nullopt, std::nullopt, std::nullopt, 0.0, true}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(probe_text(c.text), c.expected) << c.what;
}

// Such a rate is not treated as missing: the exception leaves probe, and callers have to expect
// it.
TEST_F(ProbeParsing, AFrameRateOfFullStopsIsAnError) {
    EXPECT_THROW(probe_text("  Stream #0:0: Video: h264, 320x240, ... fps\n"),
                 std::invalid_argument);
}

// A tool that runs and exits with an error still gives a result; one that never starts throws.
TEST_F(ProbeParsing, AToolThatCannotStartIsAnError) {
    EXPECT_THROW(probe((install_ / "bin" / "missing").string(), "clip.mp4"), std::system_error);
}

class RealProbe : public test::InstallTest {};

TEST_F(RealProbe, ReadsRealClips) {
    const auto ff = ffmpeg_path();
    ASSERT_TRUE(ff);
    test::TempDir clips;
    test::make_clip(clips / "sound.mp4", {320, 240, "25", 1.0, true});
    test::make_clip(clips / "silent.mp4", {704, 1248, "30000/1001", 1.0, false});
    write_file(clips / "notes.mp4", "not a video at all");

    const ProbeInfo sound = probe(*ff, (clips / "sound.mp4").string());
    EXPECT_EQ(sound.w, 320);
    EXPECT_EQ(sound.h, 240);
    EXPECT_EQ(sound.fps, 25.0);
    EXPECT_NEAR(sound.dur, 1.0, 0.1);
    EXPECT_TRUE(sound.audio);

    const ProbeInfo silent = probe(*ff, (clips / "silent.mp4").string());
    EXPECT_EQ(silent.w, 704);
    // 30000/1001 is 29.97003, but probe reads the printed, rounded 29.97, so an exact comparison
    // holds.
    EXPECT_EQ(silent.fps, 29.97);
    EXPECT_FALSE(silent.audio);

    EXPECT_EQ(probe(*ff, (clips / "notes.mp4").string()), ProbeInfo{});
    // A name that looks like a protocol is still just a file here.
    EXPECT_EQ(probe(*ff, "concat:" + (clips / "sound.mp4").string()), ProbeInfo{});
}

TEST_F(RealProbe, FrameThumbnailsFallBackToTheStartAndLeaveNothingHalfMade) {
    const auto ff = ffmpeg_path();
    ASSERT_TRUE(ff);
    test::TempDir dir;
    test::make_clip(dir / "short.mp4", {320, 240, "25", 0.3, false});
    write_file(dir / "notes.mp4", "not a video at all");
    // The clip lasts 0.3 seconds, so the try at 0.5 finds no frame and the one at 0 has to supply
    // it.
    const FrameTries tries{{"0.5", "0"}, std::chrono::seconds(60)};
    const fs::path thumbs = dir / "thumbs";
    fs::create_directories(thumbs);

    // Nothing at half a second: the first frame is taken.
    const auto entry = thumbs / "short_t120.jpg";
    EXPECT_EQ(take_frame(*ff, (dir / "short.mp4").string(), 120, entry, tries), entry);
    EXPECT_GT(fs::file_size(entry), 0u);
    EXPECT_EQ(take_frame(*ff, (dir / "notes.mp4").string(), 120, thumbs / "notes.jpg", tries),
              std::nullopt);
    // The listing shows that the failed attempt on notes.mp4 left neither an entry nor a partial
    // file.
    std::vector<std::string> left;
    for (const auto& file : fs::directory_iterator(thumbs))
        left.push_back(file.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"short_t120.jpg"});

    // An entry that is there is not made again; an empty one is.
    int made = 0;
    const auto make = [&]() -> std::optional<fs::path> {
        ++made;
        return take_frame(*ff, (dir / "short.mp4").string(), 240, thumbs / "b.jpg", tries);
    };
    // An empty file counts as missing: the first call makes the frame, the second finds it filled,
    // so make runs once.
    write_file(thumbs / "b.jpg", "");
    EXPECT_EQ(make_once(thumbs / "b.jpg", make), thumbs / "b.jpg");
    EXPECT_EQ(make_once(thumbs / "b.jpg", make), thumbs / "b.jpg");
    EXPECT_EQ(made, 1);
}

// A stand-in FFmpeg notes how many of its runs are under way when it starts, stays a while and
// writes its frame: however many threads ask, no more than three run at once.
TEST(FrameGate, AtMostThreeFramesAreTakenAtOnce) {
    test::TempDir dir;
    fs::create_directories(dir / "running");
    // Each run adds a folder named after its process id before counting, so it counts itself. The
    // sleep lets runs overlap, and the empty loop leaves the last argument in out, the path to
    // write.
    write_file(dir / "ff", R"(#!/bin/sh
d=$(dirname "$0")
mkdir "$d/running/$$"
ls "$d/running" | wc -l >> "$d/counts"
sleep 0.3
rmdir "$d/running/$$"
for out; do :; done
printf x > "$out"
)");
    fs::permissions(dir / "ff", fs::perms::owner_all);
    // One try means one run for each frame, hence six counts later.
    const FrameTries tries{{"0"}, std::chrono::seconds(60)};

    std::vector<std::future<std::optional<fs::path>>> takers;
    for (int i = 0; i < 6; ++i) {
        const fs::path entry = dir / ("frame" + std::to_string(i) + ".jpg");
        // launch::async gives each taker its own thread. entry is copied because it ends with the
        // loop round; dir and tries outlive the takers.
        takers.push_back(std::async(std::launch::async, [&dir, entry, &tries] {
            return take_frame((dir / "ff").string(), "clip.mp4", 120, entry, tries);
        }));
    }
    // get waits for its thread, so counts is complete before it is read.
    for (auto& taker : takers)
        EXPECT_TRUE(taker.get());
    std::istringstream counts(test::read_file(dir / "counts"));
    std::vector<int> seen;
    for (int n = 0; counts >> n;)
        seen.push_back(n);
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_LE(*std::max_element(seen.begin(), seen.end()), 3);
}

TEST(ToolOutput, ProgressLinesAndTheErrorTail) {
    // Despite the key's name the value is in microseconds: 2500000 is 2.5 seconds. Reading stops
    // at a second =, so 12=3 counts as 12. Other keys, and values without a number, give nothing.
    const std::pair<const char*, std::optional<double>> lines[] = {
        {"out_time_ms=2500000", 2.5},          {"out_time_ms= 1000000 ", 1.0},
        {"out_time_ms=-23000", -0.023},        {"out_time_ms=+7", 0.000007},
        {"out_time_ms=N/A", std::nullopt},     {"out_time_ms=", std::nullopt},
        {"out_time_us=2500000", std::nullopt}, {"frame=12", std::nullopt},
        {"out_time_ms=12=3", 0.000012}};
    for (const auto& [line, seconds] : lines)
        EXPECT_EQ(progress_seconds(line), seconds) << line;

    ErrorTail tail;
    EXPECT_EQ(tail.text(), "");
    for (int i = 1; i <= 20; ++i)
        tail.add("  line " + std::to_string(i) + " \t");
    // Of the twenty lines only the last three are kept, trimmed and joined with single spaces.
    EXPECT_EQ(tail.text(), "line 18 line 19 line 20");
    // 250 + 1 + 107 characters make 358, so the first 58 are cut. The limit counts characters, not
    // bytes, and the Vietnamese letters make the two differ.
    ErrorTail long_tail;
    long_tail.add(std::string(250, 'a'));
    long_tail.add("ở cuối " + std::string(100, 'z'));
    const std::string text = long_tail.text();
    EXPECT_EQ(util::utf8::length(text), 300u);
    EXPECT_THAT(text, ::testing::EndsWith("ở cuối " + std::string(100, 'z')));
}

}  // namespace
}  // namespace corvane::ffmpeg
