// Packing reference videos with real FFmpeg, the cache of re-encodings, and pack_refs putting
// videos and images together.
#include "engine/muse/video_packing.hpp"
#include "engine/muse/errors.hpp"
#include "engine/muse/image_packing.hpp"
#include "ffmpeg/ffmpeg.hpp"
#include "media_files.hpp"
#include "paths.hpp"
#include "support/clips.hpp"
#include "support/engine_env.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using engine::muse::GenerationError;
using engine::muse::pack_video;
using engine::muse::PackedVideo;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Lists the direct entries of a folder in no fixed order, so tests index into the result only
// after checking that it holds one entry. A missing folder counts as empty, which lets the
// "nothing was cached" checks hold whether or not the cache folder was ever created.
std::vector<fs::path> files_in(const fs::path& folder) {
    std::vector<fs::path> found;
    if (!fs::exists(folder)) return found;
    for (const auto& entry : fs::directory_iterator(folder))
        found.push_back(entry.path());
    return found;
}

// Turns the outcome of the work into text that one EXPECT_EQ can compare. Only GenerationError is
// caught: another exception type leaves this function and fails the test by itself, and a normal
// return gives a marker that matches none of the expected messages.
std::string failure_of(const std::function<void()>& work) {
    try {
        work();
    } catch (const GenerationError& error) {
        return error.what();
    }
    return "(no GenerationError)";
}

// Works on real clips in a folder of its own. PATH is saved when the fixture is built, before a
// test can hide FFmpeg, and it is put back both in TearDown and by tests that need FFmpeg again
// halfway through.
class VideoPacking : public EngineTest {
protected:
    // The environment belongs to the whole process, so a PATH left pointing at the empty folder
    // would break later tests that run in it.
    void TearDown() override {
        ::setenv("PATH", path_.c_str(), 1);
        EngineTest::TearDown();
    }

    std::string file(const std::string& name) const { return (dir_ / name).string(); }
    fs::path cache() const { return paths::get().DATA / "remix_cache"; }
    // No FFmpeg anywhere the program looks.
    void hide_ffmpeg() const { ::setenv("PATH", empty_.path().c_str(), 1); }

    TempDir dir_;
    // Serves as the entire PATH while FFmpeg is hidden, so it must stay empty.
    TempDir empty_;
    const std::string path_ = ::getenv("PATH");
};

TEST_F(VideoPacking, AVideoThatFitsTravelsAsItIs) {
    make_clip(file("clip.mp4"), {160, 120, "10", 1, true});
    make_clip(file("CLIP.MOV"), {160, 120, "10", 1, false});
    make_clip(file("c.webm"), {160, 120, "10", 1, false});
    // From here on success proves that no FFmpeg was needed: each clip is within the default
    // budget and in a container that may be sent unchanged. The upper-case CLIP.MOV shows that the
    // extension is matched without regard to case.
    hide_ffmpeg();
    for (const auto& [name, mime] :
         std::vector<std::pair<std::string, std::string>>{{"clip.mp4", "video/mp4"},
                                                          {"CLIP.MOV", "video/quicktime"},
                                                          {"c.webm", "video/webm"}}) {
        const PackedVideo video = pack_video(file(name));
        EXPECT_EQ(video.bytes, read_file(file(name))) << name;
        EXPECT_EQ(video.mime, mime);
        EXPECT_FALSE(video.packed);
    }
    EXPECT_TRUE(files_in(cache()).empty());
}

// The budget is inclusive. A file of exactly that many bytes is returned untouched, while a budget
// of size - 1 forces an encoding whose output must fit the smaller number.
TEST_F(VideoPacking, ExactlyTheBudgetPassesAndOneByteLessReencodes) {
    make_clip(file("clip.mp4"), {1280, 720, "25", 3, true});
    const auto size = static_cast<std::int64_t>(fs::file_size(file("clip.mp4")));
    EXPECT_FALSE(pack_video(file("clip.mp4"), size).packed);

    const PackedVideo packed = pack_video(file("clip.mp4"), size - 1);
    EXPECT_TRUE(packed.packed);
    EXPECT_EQ(packed.mime, "video/mp4");
    EXPECT_LE(static_cast<std::int64_t>(packed.bytes.size()), size - 1);
    const auto entries = files_in(cache());
    // One entry, from the second call alone, since the pass-through before it stores nothing.
    ASSERT_EQ(entries.size(), 1u);
    const auto info = ffmpeg::probe(*ffmpeg::ffmpeg_path(), entries[0].string());
    // The source's short side is 720 and the first encoding step also uses 720, so the height
    // survives.
    EXPECT_EQ(info.h, 720);
    // Frame and audio packet boundaries can move the length slightly, hence the tolerance.
    EXPECT_NEAR(info.dur, 3, 0.2);
}

TEST_F(VideoPacking, ARelativeNameIsNeverReadAsAProtocol) {
    make_clip(file("concat:clip.mkv"), {320, 240, "10", 1, false});
    const fs::path before = fs::current_path();
    fs::current_path(dir_.path());
    bool packed = false;
    // An exception is recorded here rather than let out, so the next line still restores the
    // working directory, which the whole process shares.
    EXPECT_NO_THROW(packed = pack_video("concat:clip.mkv").packed);
    fs::current_path(before);
    EXPECT_TRUE(packed);
}

// An .mkv is encoded even when it is far below the budget, because the container itself is not
// sent. The test then follows one source through a first encoding, a cache hit and a changed
// modification time.
TEST_F(VideoPacking, AnMkvIsReencodedOnceAndThenComesFromTheCache) {
    make_clip(file("clip.mkv"), {640, 360, "10", 2, true});
    const PackedVideo first = pack_video(file("clip.mkv"));
    EXPECT_TRUE(first.packed);
    EXPECT_EQ(first.mime, "video/mp4");
    EXPECT_LE(static_cast<std::int64_t>(first.bytes.size()), engine::muse::VIDEO_BUDGET);
    const auto key = engine::muse::video_cache_key(
        file("clip.mkv"),
        [&] {
            struct stat info {};
            ::stat(file("clip.mkv").c_str(), &info);
            // The key takes the time in whole nanoseconds: 1700000000 s and 123456789 ns become
            // 1700000000123456789. Dropping the nanoseconds would give another key and so another
            // file name.
            return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 +
                   info.st_mtim.tv_nsec;
        }(),
        static_cast<std::int64_t>(fs::file_size(file("clip.mkv"))), engine::muse::VIDEO_BUDGET);
    EXPECT_THAT(files_in(cache()), ElementsAre(cache() / (key + ".mp4")));

    // Without FFmpeg the second call can succeed only by reading the stored entry.
    hide_ffmpeg();
    const PackedVideo again = pack_video(file("clip.mkv"));
    EXPECT_TRUE(again.packed);
    EXPECT_EQ(again.bytes, first.bytes);

    // A changed file is a new entry, which needs FFmpeg again.
    fs::last_write_time(file("clip.mkv"),
                        fs::last_write_time(file("clip.mkv")) + std::chrono::seconds(5));
    // Size and path are unchanged, so the new time alone changes the key and turns the hit into a
    // miss.
    EXPECT_EQ(failure_of([&] { pack_video(file("clip.mkv")); }),
              "Không tìm thấy ffmpeg để thu nhỏ video tham chiếu");
    ::setenv("PATH", path_.c_str(), 1);
    EXPECT_TRUE(pack_video(file("clip.mkv")).packed);
    // The entry for the old time stays beside the new one; a changed source does not remove it.
    EXPECT_EQ(files_in(cache()).size(), 2u);
}

// Both threads may miss the cache and encode at once. Whatever the interleaving, they must return
// the same bytes and leave a single finished file.
TEST_F(VideoPacking, TwoPackersOfOneVideoLeaveOneEntryAndNoTemporaryFile) {
    make_clip(file("clip.mkv"), {640, 360, "10", 2, false});
    PackedVideo results[2];
    // Each thread writes its own array element and the results are read after the join, so no lock
    // is needed.
    std::thread other([&] { results[1] = pack_video(file("clip.mkv")); });
    results[0] = pack_video(file("clip.mkv"));
    other.join();
    EXPECT_EQ(results[0].bytes, results[1].bytes);
    const auto entries = files_in(cache());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].extension(), ".mp4");
    // Catches a leftover temporary file: "k.tmp.mp4" has the stem "k.tmp", whose extension is
    // ".tmp", while the finished "k.mp4" has the stem "k" with no extension.
    EXPECT_EQ(entries[0].stem().extension(), "");
    EXPECT_EQ(read_file(entries[0]), results[0].bytes);
}

// Tiny frames at one per second keep these long clips cheap to make, as only the length matters
// here. The limit is lower with sound, 181 s against 245 s, because the audio's 64 kbit/s comes
// out of the same budget.
TEST_F(VideoPacking, TooLongOrUnreadableVideosAreRefusedWithoutEncoding) {
    make_clip(file("long.mkv"), {32, 32, "1", 250, false});
    EXPECT_EQ(failure_of([&] { pack_video(file("long.mkv")); }),
              "Video tham chiếu quá dài (250 giây) — Muse chỉ nhận ~6 MB mỗi lần gửi. Hãy cắt "
              "video ngắn hơn 245 giây.");
    make_clip(file("long sound.mkv"), {32, 32, "1", 250, true});
    EXPECT_EQ(failure_of([&] { pack_video(file("long sound.mkv")); }),
              "Video tham chiếu quá dài (250 giây) — Muse chỉ nhận ~6 MB mỗi lần gửi. Hãy cắt "
              "video ngắn hơn 181 giây.");
    write_file(file("junk.mkv"), "not a video");
    // The message gives the file name without its folder.
    EXPECT_EQ(failure_of([&] { pack_video(file("junk.mkv")); }),
              "Không đọc được video tham chiếu: junk.mkv");
    EXPECT_TRUE(files_in(cache()).empty());
}

TEST(VideoEncodeArgs, AreTheWholeCommandOfOneAttempt) {
    // Pins every argument and its order. The peak rate is 1.3 times the target (1410 gives 1833)
    // and the buffer twice it (2820). The scale filter sets the shorter side, so 1080x1920 becomes
    // 720x1280, and -2 keeps the proportions with an even number, which yuv420p needs. The path
    // with a space stays one argument.
    EXPECT_THAT(engine::muse::video_encode_args("/usr/bin/ffmpeg", "/in/a b.mov", 720, 1410, true,
                                                "/c/k.tmp.mp4"),
                ElementsAre("/usr/bin/ffmpeg", "-hide_banner", "-v", "error", "-y", "-i",
                            "/in/a b.mov", "-map", "0:v:0", "-vf",
                            "scale='if(lt(iw,ih),720,-2)':'if(lt(iw,ih),-2,720)',format=yuv420p",
                            "-c:v", "libx264", "-preset", "veryfast", "-b:v", "1410k", "-maxrate",
                            "1833k", "-bufsize", "2820k", "-movflags", "+faststart", "-map",
                            "0:a:0", "-c:a", "aac", "-b:a", "64k", "-ac", "2", "/c/k.tmp.mp4"));
    const auto silent =
        engine::muse::video_encode_args("ff", "in.mkv", 360, 184, false, "out.tmp.mp4");
    // Without sound, -an takes the place of the whole audio group, and the output path still comes
    // last.
    EXPECT_THAT(std::vector(silent.end() - 4, silent.end()),
                ElementsAre("-movflags", "+faststart", "-an", "out.tmp.mp4"));
}

// Fixes the order of the fields and their separator. Changing either would leave entries already
// in the cache unfindable.
TEST(VideoCacheKey, IsTwentyHexDigitsOfTheSha1) {
    // SHA-1 of "/v/a.mp4|1700000000123456789|1000|6291456".
    EXPECT_EQ(engine::muse::video_cache_key("/v/a.mp4", 1700000000123456789, 1000, 6291456),
              "cd511e9a00fcad2ba5d7");
}

// A stand-in for FFmpeg in the program's own bin folder: it describes the source as the test
// says, logs every encoding's arguments, and writes an output one byte over the budget.
struct StepCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    const char* description;            // what the probe shows
    std::vector<std::string> attempts;  // "side@kbps" in order
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StepCase. Failures then show the case's name instead of raw bytes.
void PrintTo(const StepCase& c, std::ostream* out) {
    *out << c.name;
}

// Replaces the encoder with a script whose output never fits, so pack_video has to walk through
// all its steps before it gives up. The log the script leaves behind is what the tests compare.
class ReencodingSteps : public EngineTest, public ::testing::WithParamInterface<StepCase> {
protected:
    void SetUp() override {
        const fs::path bin = install_ / "bin";
        fs::create_directories(bin);
        const fs::path tool = bin / std::string(ffmpeg::kToolFile);
        // Three arguments mean a probe: the description goes to stderr with exit code 1, as FFmpeg
        // does when given no output file. Any other call is an encoding: the loop leaves the last
        // argument, the output path, in "last", which receives 6291457 bytes, one more than
        // 6291456. That call exits with 0, so size alone makes the attempt fail.
        write_file(tool,
                   "#!/bin/sh\n"
                   "if [ \"$#\" -eq 3 ]; then printf '%s\\n' \"$FAKE_PROBE\" >&2; exit 1; fi\n"
                   "for last; do :; done\n"
                   "echo \"$*\" >> \"$FAKE_LOG\"\n"
                   "head -c 6291457 /dev/zero > \"$last\"\n"
                   "printf '  quá lớn rồi \\n' >&2\n");
        fs::permissions(tool, fs::perms::owner_all);
        ::setenv("FAKE_PROBE", GetParam().description, 1);
        ::setenv("FAKE_LOG", (dir_ / "attempts.log").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("FAKE_PROBE");
        ::unsetenv("FAKE_LOG");
        EngineTest::TearDown();
    }

    // "side@kbps" of every logged attempt.
    std::vector<std::string> attempts() const {
        std::vector<std::string> found;
        // If no encoding ran there is no log, the stream yields no lines and the list stays empty.
        std::ifstream log(dir_ / "attempts.log");
        for (std::string line; std::getline(log, line);) {
            const std::string before = "scale='if(lt(iw,ih),";
            // Cuts the side out of the text between the marker and the next comma, and the rate
            // out of what lies between "-b:v " and "k". A line with ",720,-2" and "-b:v 1410k"
            // gives "720@1410". Both markers must be in the logged command.
            const auto side = line.find(before) + before.size();
            const auto rate = line.find("-b:v ") + 5;
            found.push_back(line.substr(side, line.find(',', side) - side) + "@" +
                            line.substr(rate, line.find('k', rate) - rate));
        }
        return found;
    }

    TempDir dir_;
};

TEST_P(ReencodingSteps, EachAttemptIsSmallerAndSlowerUntilNoneIsLeft) {
    write_file(dir_ / "clip.mkv", "x");
    // The words in brackets are the tool's stderr with the surrounding blanks trimmed.
    EXPECT_EQ(failure_of([&] { pack_video((dir_ / "clip.mkv").string()); }),
              "Không thu nhỏ được video tham chiếu clip.mkv xuống dưới 6 MB (quá lớn rồi)");
    EXPECT_EQ(attempts(), GetParam().attempts);
    // Outputs that are too large must not remain, neither as entries nor as temporary files.
    EXPECT_TRUE(files_in(paths::get().DATA / "remix_cache").empty());
}

// Each step goes down one side and takes 0.8 of the rate: 1410, 1128, 902, 721. For 30 s, 1410 +
// 64 kbit/s makes about 44.2 Mbit, below the 50.3 Mbit of the budget. A 320x240 source skips the
// larger sides and starts at 360 with the full rate; an unknown frame size skips none. At 184
// kbit/s the next rate would be 147, so only one attempt is made.
INSTANTIATE_TEST_SUITE_P(
    Muse, ReencodingSteps,
    ::testing::Values(
        StepCase{"PortraitWithSound",
                 "Duration: 00:00:30.00, start: 0.0\n  Stream #0:0: Video: h264, yuv420p, "
                 "1080x1920, 25 fps\n  Stream #0:1: Audio: aac, 44100 Hz",
                 {"720@1410", "540@1128", "480@902", "360@721"}},
        StepCase{"SmallSource",
                 "Duration: 00:00:30.00\n  Stream #0:0: Video: h264, yuv420p, 320x240, 25 fps\n"
                 "  Stream #0:1: Audio: aac",
                 {"360@1410"}},
        StepCase{"NoFrameSize",
                 "Duration: 00:00:30.00\n  Stream #0:1: Audio: aac",
                 {"720@1410", "540@1128", "480@902", "360@721"}},
        // 240 s of silence: 184 kbit/s, and 0.8 times that is below the floor.
        StepCase{"SlowestFirst",
                 "Duration: 00:04:00.00\n  Stream #0:0: Video: h264, yuv420p, 1280x720, 25 fps",
                 {"720@184"}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the whole message ---

class PackRefs : public VideoPacking {};

TEST_F(PackRefs, NothingToPackGivesNothing) {
    const auto [atts, notes] = engine::muse::pack_refs({});
    EXPECT_TRUE(atts.empty());
    EXPECT_TRUE(notes.empty());
}

// The image marked "video" stays an image and the clip marked "ref" is treated as a video. The
// clip is given second but comes out first, while the images keep their order.
TEST_F(PackRefs, VideosComeFirstAndThePathAloneTellsAVideo) {
    make_clip(file("CLIP.MOV"), {160, 120, "10", 1, false});
    noise_jpeg(file("a.jpg"), 100, 100, 90);
    noise_jpeg(file("b.png.jpg"), 100, 100, 90);
    const auto [atts, notes] = engine::muse::pack_refs({{file("a.jpg"), "video", ""},
                                                        {file("CLIP.MOV"), "ref", ""},
                                                        {file("b.png.jpg"), "ref", ""}});
    ASSERT_EQ(atts.size(), 3u);
    EXPECT_EQ(atts[0].kind, "video");
    // The stem keeps its case and the extension is written anew in lower case.
    EXPECT_EQ(atts[0].filename, "CLIP.mov");
    EXPECT_EQ(atts[0].mimeType, "video/quicktime");
    EXPECT_EQ(atts[1].filename, "a.jpg");
    EXPECT_EQ(atts[1].kind, "image");
    // Only the last extension counts, so the ".png" inside the name stays.
    EXPECT_EQ(atts[2].filename, "b.png.jpg");
    EXPECT_TRUE(notes.empty());
}

TEST_F(PackRefs, ShrunkGroupsAreNoted) {
    make_clip(file("clip.mkv"), {320, 240, "10", 2, false});
    noise_png(file("huge.png"), 2000, 1800, true);
    // Noise hardly compresses, but the test means nothing unless the picture really is above
    // 10485760 bytes, so that is checked first.
    ASSERT_GT(fs::file_size(file("huge.png")), 10u << 20);
    const auto [atts, notes] =
        engine::muse::pack_refs({{file("huge.png"), "ref", ""}, {file("clip.mkv"), "ref", ""}});
    ASSERT_EQ(atts.size(), 2u);
    EXPECT_EQ(atts[0].filename, "clip.mp4");
    EXPECT_EQ(atts[1].filename, "huge.jpg");
    // Four base64 characters carry three bytes. Padding can add at most two bytes to this figure,
    // too few to matter for the one decimal shown.
    const double video_mb = static_cast<double>(atts[0].dataBase64.size()) * 3 / 4 / 1e6;
    const double image_mb = static_cast<double>(atts[1].dataBase64.size()) * 3 / 4 / 1e6;
    char expected_video[64];
    char expected_image[64];
    std::snprintf(expected_video, sizeof expected_video, "video clip.mkv → %.1f MB", video_mb);
    std::snprintf(expected_image, sizeof expected_image, "1 ảnh → %.1f MB", image_mb);
    // The video note names the source, clip.mkv, although the attachment is clip.mp4. Images are
    // counted as a group, and their note follows the video's.
    EXPECT_THAT(notes, ElementsAre(expected_video, expected_image));
}

}  // namespace
}  // namespace corvane::test
