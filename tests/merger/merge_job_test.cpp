/*
 * Checks how several clips become one film, first through the frame arithmetic and the ffmpeg
 * argument lists alone, then through whole jobs run with the real tool. The source clips are made
 * once and shared by the jobs, while each test writes its output into its own install folder. A
 * job runs in the background: starting it gives an id, and its record is polled by that id until
 * an end time appears. The callback comes after that moment, so a test that depends on what the
 * callback did may have to wait a second time.
 */
#include "merger/merge_job.hpp"

#include "support/clips.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace corvane::merger {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(TargetFrame, SidesAreEvenAndTheRateIsClamped) {
    // Odd sides go down to the even number below, 721 to 720 and 1281 to 1280, while sides that
    // are already even stay. The encoder's yuv420p format needs even sides.
    EXPECT_EQ(target_size({721, 1281, 30.0, 1, true}), std::make_pair(720, 1280));
    EXPECT_EQ(target_size({704, 1248, 30.0, 1, true}), std::make_pair(704, 1248));
    // Rates are rounded to a whole number and kept between 12 and 60: 8 becomes 12 and 75 becomes
    // 60. A half goes to the even neighbour, so 12.5 gives 12 and 13.5 gives 14. A missing or zero
    // rate falls back to 24.
    const std::pair<std::optional<double>, int> rates[] = {
        {29.97, 30}, {23.976, 24},       {8.0, 12}, {75.0, 60}, {12.5, 12},
        {13.5, 14},  {std::nullopt, 24}, {0.0, 24}, {60.0, 60}};
    for (const auto& [fps, expected] : rates) {
        EXPECT_EQ(target_fps({720, 1280, fps, 1, true}), expected) << fps.value_or(-1);
    }
}

TEST(Commands, NormaliseAndJoinArgumentLists) {
    // This clip has no sound, so a second, generated input supplies silence and the audio is
    // mapped from input 1. For 0.05 seconds of video, 0.100 seconds of silence are requested, and
    // -shortest ends the part with the shorter stream.
    const ProbeInfo silent{704, 1248, 29.97, 0.05, false};
    EXPECT_THAT(
        norm_cmd("/bin/ff", "/in/a.mp4", silent, 720, 1280, 30, "/tmp/p/0001.mp4"),
        ElementsAre("/bin/ff", "-hide_banner", "-y", "-threads", "2", "-err_detect", "ignore_err",
                    "-fflags", "+discardcorrupt", "-i", "/in/a.mp4", "-f", "lavfi", "-t", "0.100",
                    "-i", "anullsrc=r=44100:cl=stereo", "-map", "0:v:0", "-map", "1:a:0", "-vf",
                    "scale=720:1280:force_original_aspect_ratio=decrease,pad=720:1280:(ow-iw)/2:"
                    "(oh-ih)/2:color=black,setsar=1,fps=30,format=yuv420p",
                    "-af", "aresample=44100,aformat=sample_rates=44100:channel_layouts=stereo",
                    "-c:v", "libx264", "-preset", "veryfast", "-crf", "19", "-r", "30",
                    "-video_track_timescale", "90000", "-c:a", "aac", "-b:a", "160k", "-ar",
                    "44100", "-ac", "2", "-shortest", "-progress", "pipe:1", "-nostats",
                    "/tmp/p/0001.mp4"));
    const auto with_sound = norm_cmd("/bin/ff", "/in/b.mp4", {720, 1280, 30.0, 12.3456, true}, 720,
                                     1280, 30, "/tmp/p/0000.mp4");
    EXPECT_EQ(std::count(with_sound.begin(), with_sound.end(), "lavfi"), 0);
    // With sound there is no generated input, so the maps follow the file name directly, from
    // index 11, and both streams come from input 0.
    EXPECT_THAT(std::vector<std::string>(with_sound.begin() + 11, with_sound.begin() + 15),
                ElementsAre("-map", "0:v:0", "-map", "0:a:0"));
    // Relative names become absolute, so "concat:" or "http:" can never pick a protocol.
    const auto relative = norm_cmd("ff", "http:evil.mp4", silent, 2, 2, 24, "out/0000.mp4");
    // Index 10 is the argument right after -i, the input file.
    EXPECT_EQ(relative[10], (fs::current_path() / "http:evil.mp4").string());
    EXPECT_EQ(relative.back(), (fs::current_path() / "out/0000.mp4").string());

    // The join copies the streams without encoding them again. That depends on norm_cmd having
    // given every part the same size, rate, codecs and sound format.
    EXPECT_THAT(join_cmd("/bin/ff", "/tmp/p/list.txt", "/out/film.mp4"),
                ElementsAre("/bin/ff", "-hide_banner", "-y", "-f", "concat", "-safe", "0", "-i",
                            "/tmp/p/list.txt", "-c", "copy", "-movflags", "+faststart", "-progress",
                            "pipe:1", "-nostats", "/out/film.mp4"));
}

// Merges with the real tool.
class Merge : public test::InstallTest {
protected:
    // The framework calls this once before the suite's first test, so the clips are made a single
    // time. They differ in size, rate and length, so a job has to bring them to one format before
    // joining.
    static void SetUpTestSuite() {
        clips_ = new test::TempDir;
        test::make_clip(*clips_ / "a.mp4", {720, 1280, "30", 2.0, true});
        test::make_clip(*clips_ / "b.mp4", {704, 1248, "30000/1001", 1.5, false});
        test::make_clip(*clips_ / "c.mp4", {360, 640, "25", 1.0, true});
        // A video whose header is fine but whose frames are gone: it probes, but cannot be
        // decoded. The media data box's payload is zeroed; its size is the 4 bytes before it.
        std::string bytes = test::read_file(*clips_ / "c.mp4");
        const auto mdat = bytes.find("mdat");
        // Plain char may be signed, and a byte of 0x80 or more would then turn negative and spoil
        // the shifts below.
        const auto* size_bytes = reinterpret_cast<const unsigned char*>(bytes.data() + mdat - 4);
        // The size is stored with its highest byte first and counts the 8-byte header: bytes 00 00
        // 10 00 mean 4096, which leaves 4088 bytes of payload to clear, starting just after the
        // name.
        const std::size_t box_size = (std::size_t{size_bytes[0]} << 24) | (size_bytes[1] << 16) |
                                     (size_bytes[2] << 8) | size_bytes[3];
        std::fill_n(bytes.begin() + static_cast<long>(mdat) + 4, box_size - 8, '\0');
        test::write_file(*clips_ / "broken.mp4", bytes);
    }
    static void TearDownTestSuite() { delete clips_; }

    static std::string clip(const char* name) { return (*clips_ / name).string(); }

    // Follows a job to its end, collecting every progress value seen while it ran.
    MergeJob follow(const std::string& id, std::vector<int>* seen = nullptr) {
        // Each turn takes a fresh copy of the record, and the id must be one that start returned,
        // since the result is dereferenced unchecked. The returned copy has an end time, but its
        // callback may still be running.
        for (;;) {
            const MergeJob record = *job(id);
            // Only values from the running state are kept, so the final 100 does not get into the
            // list.
            if (seen && record.state == "running") seen->push_back(record.progress);
            if (record.ended) return record;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::vector<std::string> left_in(const fs::path& folder) {
        std::vector<std::string> names;
        // A folder that was never created counts as empty, so callers need not tell the two apart.
        if (!fs::exists(folder)) return names;
        for (const auto& e : fs::directory_iterator(folder))
            names.push_back(e.path().filename());
        return names;
    }

    static test::TempDir* clips_;
};
test::TempDir* Merge::clips_ = nullptr;

TEST_F(Merge, JoinsDifferentSizesRatesAndSound) {
    const auto out = install_ / "outputs" / "P" / "film.mp4";
    std::atomic<int> callbacks{0};
    std::string seen_state;
    const std::string id = start({clip("a.mp4"), clip("b.mp4"), clip("c.mp4")}, out.string(),
                                 [&](const MergeJob& record) {
                                     ++callbacks;
                                     seen_state = record.state;
                                 });
    EXPECT_EQ(id.size(), 10u);
    std::vector<int> progress;
    const MergeJob done = follow(id, &progress);
    ASSERT_EQ(done.state, "done") << done.error;
    EXPECT_EQ(done.progress, 100);
    EXPECT_EQ(done.n, 3);
    EXPECT_EQ(done.out, out.string());
    // The clips last 2.0, 1.5 and 1.0 seconds, 4.5 together; the tolerance leaves room for
    // rounding to whole frames and audio blocks.
    EXPECT_NEAR(*done.duration, 4.5, 0.2);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    // A running job stops at 95, so 100 is seen only once the film is finished.
    EXPECT_LE(*std::max_element(progress.begin(), progress.end()), 95);

    // The finished file is probed on its own, so these checks do not rely on what the record
    // claims. The frame and rate are those of a.mp4, and the other two clips were fitted to them.
    const ProbeInfo merged = probe(*ffmpeg_path(), out.string());
    EXPECT_EQ(merged.w, 720);
    EXPECT_EQ(merged.h, 1280);
    EXPECT_NEAR(merged.fps.value_or(0), 30.0, 0.1);
    EXPECT_NEAR(merged.dur, 4.5, 0.25);
    // Without an output file ffmpeg prints the stream description on standard error and exits with
    // an error, so only that text is used.
    const auto described = platform::run({{"ffmpeg", "-hide_banner", "-i", out.string()}}).err;
    EXPECT_THAT(described, HasSubstr("44100 Hz, stereo"));

    // Nothing but the film may remain beside it, neither parts nor a list file.
    EXPECT_THAT(left_in(out.parent_path()), ElementsAre("film.mp4"));
    // The callback runs after the record is final, exactly once.
    for (int i = 0; i < 200 && callbacks == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(callbacks.load(), 1);
    EXPECT_EQ(seen_state, "done");
    const auto json = job(id)->to_json();
    // The JSON keeps its keys in a fixed order, with the end time last.
    EXPECT_EQ(std::prev(json.end())->key(), "ended");
}

TEST_F(Merge, ACorruptMiddleInputStopsTheJobAndLeavesNothing) {
    const auto out = install_ / "outputs" / "film.mp4";
    int callbacks = 0;
    const std::string id = start({clip("a.mp4"), clip("broken.mp4"), clip("c.mp4")}, out.string(),
                                 [&](const MergeJob&) { ++callbacks; });
    const MergeJob failed = follow(id);
    EXPECT_EQ(failed.state, "error");
    // The position in the message counts from 1, so the clip at index 1 is named as the second
    // video.
    const std::string prefix =
        "Video thứ 2 (\"broken.mp4\") bị hỏng, không ghép được — bỏ video này ra rồi ghép lại. "
        "Chi tiết: ";
    EXPECT_THAT(failed.error, StartsWith(prefix));
    // The text must go on after the prefix, with some detail about the failure.
    EXPECT_GT(failed.error.size(), prefix.size());
    EXPECT_FALSE(failed.duration);
    EXPECT_TRUE(left_in(out.parent_path()).empty());
    EXPECT_EQ(callbacks, 1);
}

TEST_F(Merge, UnreadableInputsAndAMissingToolAreReported) {
    test::write_file(install_ / "x.mp4", "text, not video");
    // A text file already fails when it is probed, so this message names the file but gives no
    // position, unlike the one for a clip that fails while being decoded.
    const MergeJob unreadable = follow(
        start({clip("a.mp4"), (install_ / "x.mp4").string()}, (install_ / "o.mp4").string(), {}));
    EXPECT_EQ(unreadable.error,
              "Video \"x.mp4\" bị hỏng hoặc không đọc được — bỏ video này ra rồi ghép lại");

    // An ffmpeg in one of these places could be found whatever PATH says, so the missing tool
    // cannot be staged on such a machine. The unreadable input has been checked by then.
    if (fs::exists("/usr/local/bin/ffmpeg") || fs::exists("/opt/homebrew/bin/ffmpeg")) {
        GTEST_SKIP() << "this machine has an ffmpeg in a fixed place";
    }
    const char* path = std::getenv("PATH");
    const std::string saved = path ? path : "";
    ::setenv("PATH", install_.path().c_str(), 1);
    // The job is followed to its end before PATH is restored, because it may look for the tool
    // after start has returned.
    const MergeJob no_tool =
        follow(start({clip("a.mp4"), clip("c.mp4")}, (install_ / "o.mp4").string(), {}));
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(no_tool.state, "error");
    EXPECT_EQ(no_tool.error, "Không tìm thấy ffmpeg (cần file bin/ffmpeg.exe cạnh app)");
}

TEST_F(Merge, AFailingCallbackKeepsTheFile) {
    const auto out = install_ / "one.mp4";
    const std::string id = start({clip("c.mp4")}, out.string(),
                                 [](const MergeJob&) { throw std::runtime_error("đĩa đầy"); });
    MergeJob record = follow(id);
    // The record can still say "done" when follow returns, since the end time is set before the
    // callback throws. This allows about one second, 200 turns of 5 ms, for the error to arrive.
    for (int i = 0; i < 200 && record.state != "error"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        record = *job(id);
    }
    EXPECT_EQ(record.state, "error");
    EXPECT_EQ(record.error, "Lưu kết quả lỗi: đĩa đầy");
    // The failing callback changes the state and the error, but the progress, the duration and the
    // file from the successful join stay.
    EXPECT_EQ(record.progress, 100);
    EXPECT_TRUE(record.duration);
    EXPECT_TRUE(fs::exists(out));
}

TEST_F(Merge, TheRecordIsSettledOnlyAfterTheCallbackHasReturned) {
    std::atomic<bool> release{false};
    std::atomic<bool> called{false};
    const std::string id = start({clip("c.mp4"), clip("a.mp4")}, (install_ / "slow.mp4").string(),
                                 [&](const MergeJob&) {
                                     called = true;
                                     // Holding the callback here keeps the record between "ended"
                                     // and "settled" for as long as the checks need.
                                     while (!release)
                                         std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                     throw std::runtime_error("đĩa đầy");
                                 });
    follow(id);  // the end time is set just before the callback is called
    while (!called)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The join is over and looks done, but the callback has not returned yet.
    EXPECT_EQ(job(id)->state, "done");
    EXPECT_FALSE(job(id)->settled);
    release = true;
    MergeJob record = *job(id);
    // The callback uses the two flags by reference, so the test must not return before the
    // callback is over; waiting for the settled mark ensures that.
    while (!record.settled) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        record = *job(id);
    }
    EXPECT_EQ(record.state, "error");
    EXPECT_EQ(record.error, "Lưu kết quả lỗi: đĩa đầy");
    // The mark is for callers inside the program and is left out of the JSON.
    EXPECT_FALSE(record.to_json().contains("settled"));
}

TEST_F(Merge, NeverReplacesAFileThatIsThere) {
    const auto out = install_ / "taken.mp4";
    test::write_file(out, "the user's own file");
    const MergeJob record = follow(start({clip("c.mp4")}, out.string(), {}));
    EXPECT_EQ(record.state, "error");
    EXPECT_EQ(test::read_file(out), "the user's own file");
    // The output's own folder is searched for names with the working folder's prefix, so a refused
    // job must clean up after itself too.
    EXPECT_THAT(left_in(install_.path()),
                ::testing::Not(::testing::Contains(StartsWith("pivra_ghep_"))));
}

}  // namespace
}  // namespace corvane::merger
