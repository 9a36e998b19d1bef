// Merges through the route on real ffmpeg clips: the checks, the chosen names, the finished
// "merge" task and its log lines, concurrent merges, and the shut-down.
#include "output_fixture.hpp"

#include "api/merge_routes.hpp"
#include "ffmpeg/ffmpeg.hpp"
#include "merger/output_reservation.hpp"
#include "support/clips.hpp"
#include "worker/naming.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

namespace corvane::api {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

using test::text;

class Merge : public test::OutputApiTest {
protected:
    // The server is not started here: each test calls start() itself, since the shut-down test
    // passes it an argument. The project's name becomes the folder "Mac_dinh" under the output
    // root.
    void SetUp() override {
        OutputApiTest::SetUp();
        project_ = add_project("Mặc định");
    }

    // The default clip lasts one second, a length whole_video() relies on.
    void clip(const std::string& rel, test::ClipShape shape = {320, 180, "10", 1, true}) {
        fs::create_directories((root() / rel).parent_path());
        test::make_clip(root() / rel, shape);
    }

    // Polls the job until it has ended; its last record.
    json::object wait_job(const std::string& job) {
        json::object record;
        EXPECT_TRUE(wait_until([&] {
            record = client().get("/api/merge/" + job).json().as_object();
            // Both conditions must hold before the record is used. `record` is replaced at each
            // poll, so the caller gets the last one read even if the wait runs out.
            return text(record.at("state")) != "running" && record.contains("ended");
        }));
        return record;
    }

    // The merged clips last at least one second each, so a whole merge of two reaches about 2
    // seconds. The limit of 1.5 fails a file that holds just one default clip.
    bool whole_video(const fs::path& file) {
        const auto info = ffmpeg::probe(*ffmpeg::ffmpeg_path(), file.string());
        return info.w && info.dur > 1.5;
    }

    std::string project_;
};

TEST(MergeNames, RatioAndBaseName) {
    struct Ratio {
        int w, h;
        std::string ratio;
    };
    // The nearest known ratio wins: 1.2 is 0.13 from 4:3 but 0.2 from 1:1. 1400 by 1600 is 0.875,
    // which lies 0.125 from both 3:4 and 1:1, and the tie goes to 1:1. A size of zero gives 9:16
    // and must not divide by zero.
    for (const auto& c : std::vector<Ratio>{{1080, 1920, "9:16"},
                                            {1920, 1080, "16:9"},
                                            {1200, 1000, "4:3"},
                                            {1400, 1600, "1:1"},  // as far from 3:4
                                            {1000, 1000, "1:1"},
                                            {750, 1000, "3:4"},
                                            {0, 0, "9:16"}}) {
        EXPECT_EQ(ratio_of_size(c.w, c.h), c.ratio) << c.w << "x" << c.h;
    }
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The expected names hold a local time, so the time zone has to be set to UTC before they are
    // compared.
    const std::time_t at = 1738367999;  // 2025-01-31 23:59:59 UTC
    EXPECT_EQ(worker::merge_base_name("", at), "ghep_20250131_235959");
    EXPECT_EQ(worker::merge_base_name(" \t ", at), "ghep_20250131_235959");
    EXPECT_EQ(worker::merge_base_name("Phim hay!", at), "Phim_hay");
    // This name is not blank, so the time stamp is not used. Nothing of it survives the cleaning,
    // and a fixed name takes its place.
    EXPECT_EQ(worker::merge_base_name("!!!", at), "du_an");
}

TEST(MergeNames, AReservedOutputIsNotGivenTwice) {
    test::TempDir dir;
    // The returned object holds the reservation: while it lives the same path is refused, and
    // resetting it frees the path again.
    auto first = merger::reserve_output(dir / "a.mp4");
    ASSERT_TRUE(first);
    EXPECT_FALSE(merger::reserve_output(dir / "a.mp4"));
    first.reset();
    EXPECT_TRUE(merger::reserve_output(dir / "a.mp4"));
    // An existing file blocks its name without a reservation, even when it is empty.
    test::write_file(dir / "b.mp4", "");
    EXPECT_FALSE(merger::reserve_output(dir / "b.mp4"));
}

TEST_F(Merge, RefusesBeforeDoingAnything) {
    start();
    put("P/a.mp4");
    put("P/b.MP4");
    put("P/c.mov");
    // Counted after the files are put in place, so the comparison below shows that the refused
    // requests logged nothing.
    const std::size_t lines = log_lines().size();
    struct Case {
        json::array files;
        std::string project;
        int status;
        std::string detail;
    };
    // The order of the checks shows here: the number of files, then each file, then the project.
    // The last two cases reach the project check, so their files were accepted, including ".MP4",
    // an absolute path and a backslash.
    const std::vector<Case> cases = {
        {{}, project_, 400, "Chọn ít nhất 2 video để ghép"},
        {{"P/a.mp4"}, project_, 400, "Chọn ít nhất 2 video để ghép"},
        {{"P/c.mov", "P/a.mp4", "P/b.MP4"}, project_, 400, "Không dùng được file: P/c.mov"},
        {{"P/a.mp4", "P/missing.mp4"}, project_, 400, "Không dùng được file: P/missing.mp4"},
        {{"P", "P/a.mp4"}, project_, 400, "Không dùng được file: P"},
        {{"P/a.mp4", "P/b.MP4"}, "nothing", 404, "Không có dự án"},
        {{(root() / "P/a.mp4").string(), "P\\b.MP4"}, "nothing", 404, "Không có dự án"},
    };
    for (const auto& c : cases) {
        const auto reply = post("/api/merge", {{"project_id", c.project}, {"files", c.files}});
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(text(reply.json().at("detail")), c.detail);
    }
    // The project_id field is missing, which is a faulty request and not an unknown project.
    EXPECT_EQ(post("/api/merge", {{"files", json::array{}}}).status, 422);
    EXPECT_EQ(log_lines().size(), lines);
    EXPECT_EQ(client().get("/api/merge/0123456789").status, 404);
    EXPECT_EQ(text(client().get("/api/merge/0123456789").json().at("detail")),
              "Không có lượt ghép này");
}

TEST_F(Merge, AFinishedMergeIsAMergeTask) {
    start();
    // The two clips differ in size, shape and length, so they cannot simply be joined as they are.
    clip("Mac_dinh/Cảnh 1.mp4", {320, 180, "10", 1.5, true});
    clip("Mac_dinh/Cảnh 2.mp4", {180, 320, "10", 1, false});
    // Takes the name the merge would otherwise get, which is why the result ends in "_2".
    put("Mac_dinh/Phim_hay.mp4");
    // Two tasks already in the project make the merge the third, as `seq` shows below.
    add_task(project_, {}, "idle");
    add_task(project_, {}, "idle");

    const auto reply =
        post("/api/merge",
             {{"project_id", project_},
              {"files", {"Mac_dinh/Cảnh 1.mp4", "Mac_dinh/Cảnh 2.mp4", "Mac_dinh/Cảnh 1.mp4"}},
              {"name", "Phim hay!"},
              {"kind", "remix"}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto answer = reply.json().as_object();
    // Boost.JSON keeps the order of keys, so this fixes "ok" as the first key of the reply.
    EXPECT_EQ(answer.begin()->key(), "ok");
    EXPECT_EQ(text(answer.at("out")), "Mac_dinh/Phim_hay_2.mp4");
    EXPECT_EQ(text(answer.at("job")).size(), 10u);

    const auto job = wait_job(text(answer.at("job")));
    EXPECT_EQ(text(job.at("state")), "done") << job.at("error");
    EXPECT_EQ(text(job.at("out")), (root() / "Mac_dinh/Phim_hay_2.mp4").string());
    // A separate wait, because an ended job record does not by itself promise that the task row
    // has been written.
    ASSERT_TRUE(wait_until(
        [&] { return db::one("SELECT id FROM tasks WHERE origin='merge'").has_value(); }));

    const auto task = db::one("SELECT * FROM tasks WHERE origin='merge'");
    EXPECT_EQ(task->integer("seq"), 3);
    EXPECT_EQ(task->text("kind"), "remix");
    EXPECT_EQ(task->text("prompt"), "Ghép 3 video: Cảnh 1.mp4, Cảnh 2.mp4, Cảnh 1.mp4");
    // The ratio matches the first clip, 320 by 180, although the second one is upright.
    EXPECT_EQ(task->text("ratio"), "16:9");
    EXPECT_EQ(task->text("refs"), "[]");
    EXPECT_EQ(task->text("status"), "done");
    EXPECT_EQ(task->integer("progress"), 100);
    // The first clip counts twice: 1.5 + 1 + 1.5 is about 4 seconds. The lengths are probed
    // because encoded clips can differ slightly from what was asked, and the sum is cut, not
    // rounded, to whole seconds.
    double seconds = 0;
    for (const char* name : {"Cảnh 1.mp4", "Cảnh 2.mp4", "Cảnh 1.mp4"})
        seconds += ffmpeg::probe(*ffmpeg::ffmpeg_path(), (root() / "Mac_dinh" / name).string()).dur;
    const std::string d = std::to_string(static_cast<int>(seconds));
    EXPECT_EQ(task->text("message"), "Ghép xong · " + d + " giây");
    EXPECT_EQ(task->text("outputs"), R"(["Mac_dinh/Phim_hay_2.mp4"])");
    EXPECT_EQ(task->real("created_at"), task->real("updated_at"));
    EXPECT_TRUE(whole_video(root() / "Mac_dinh/Phim_hay_2.mp4"));
    const auto lines = log_lines();
    ASSERT_GE(lines.size(), 2u);
    // The start and end lines must be the last two, with nothing logged between them.
    EXPECT_EQ(lines[lines.size() - 2], "Bắt đầu ghép 3 video…");
    EXPECT_EQ(lines.back(), "✅ Đã ghép 3 video → Mac_dinh/Phim_hay_2.mp4 (" + d + " giây)");

    const auto library = client().get("/api/library").json().at("items").as_array();
    ASSERT_EQ(library.size(), 1u);
    EXPECT_EQ(text(library[0].at("file")), "Mac_dinh/Phim_hay_2.mp4");
    EXPECT_TRUE(library[0].at("exists").as_bool());
}

TEST_F(Merge, TwoMergesOfOneNameGiveTwoWholeFiles) {
    start();
    clip("Mac_dinh/a.mp4");
    clip("Mac_dinh/b.mp4");
    const json::value body = {{"project_id", project_},
                              {"files", {"Mac_dinh/a.mp4", "Mac_dinh/b.mp4"}},
                              {"name", "Cùng tên"}};
    std::vector<std::string> outs;
    std::vector<std::string> jobs;
    // The second merge is posted without waiting for the first, so its name must be kept free even
    // if the first file is not on disk yet.
    for (int i = 0; i < 2; ++i) {
        const auto answer = post("/api/merge", body).json();
        outs.push_back(text(answer.at("out")));
        jobs.push_back(text(answer.at("job")));
    }
    EXPECT_EQ(outs, (std::vector<std::string>{"Mac_dinh/Cung_ten.mp4", "Mac_dinh/Cung_ten_2.mp4"}));
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(text(wait_job(jobs[i]).at("state")), "done");
        // Checks the content as well as the names: two merges writing to one path could leave a
        // damaged file.
        EXPECT_TRUE(whole_video(root() / outs[i]));
    }
    ASSERT_TRUE(wait_until([] {
        return db::one("SELECT COUNT(*) n FROM tasks WHERE origin='merge'")->integer("n") == 2;
    }));
    // Both names are taken on disk now; a third merge gets the next.
    EXPECT_EQ(text(post("/api/merge", body).json().at("out")), "Mac_dinh/Cung_ten_3.mp4");
}

TEST_F(Merge, ALongNameIsCutToWhatTheFileSystemTakes) {
    start();
    clip("Mac_dinh/a.mp4");
    clip("Mac_dinh/b.mp4");
    std::string name;
    for (int i = 0; i < 50; ++i)
        name += "Phim hè ";  // 400 characters
    const json::value body = {
        {"project_id", project_}, {"files", {"Mac_dinh/a.mp4", "Mac_dinh/b.mp4"}}, {"name", name}};
    // The second round needs room for "_2" as well, so the cut has to allow for the number and the
    // extension, not just the base name.
    for (const char* numbered : {".mp4", "_2.mp4"}) {
        const auto reply = post("/api/merge", body);
        ASSERT_EQ(reply.status, 200) << reply.body;
        const std::string out = text(reply.json().at("out"));
        EXPECT_TRUE(out.starts_with("Mac_dinh/Phim_he_Phim_he_")) << out;
        EXPECT_TRUE(out.ends_with(numbered)) << out;
        // size() counts bytes, which is also how file systems such as ext4 limit a name.
        EXPECT_LE(fs::path(out).filename().string().size(), worker::NAME_MAX_BYTES);
        const auto job = wait_job(text(reply.json().at("job")));
        EXPECT_EQ(text(job.at("state")), "done") << job.at("error");
        EXPECT_TRUE(whole_video(root() / out)) << out;
    }
}

TEST_F(Merge, AFailedMergeAddsNoTask) {
    start();
    clip("P/good.mp4");
    // The extension and the place are accepted, so the request passes the checks and the failure
    // comes later, inside the job.
    put("P/broken.mp4", "not a video");
    const auto answer =
        post("/api/merge", {{"project_id", project_}, {"files", {"P/good.mp4", "P/broken.mp4"}}})
            .json();
    const auto job = wait_job(text(answer.at("job")));
    EXPECT_EQ(text(job.at("state")), "error");
    // The log line is waited for before it is compared, as the job record may be readable first.
    ASSERT_TRUE(wait_until([&] { return log_lines().back().starts_with("❌ Ghép video lỗi: "); }));
    EXPECT_EQ(log_lines().back(), "❌ Ghép video lỗi: " + text(job.at("error")));
    EXPECT_FALSE(db::one("SELECT id FROM tasks WHERE origin='merge'"));
    // The name given in the reply must not be left behind as a partial file.
    EXPECT_FALSE(fs::exists(root() / text(answer.at("out"))));
}

TEST_F(Merge, ShutDownStopsRunningMerges) {
    start(true);
    // Twenty seconds a clip gives the merge enough work to be still running when the server is
    // stopped.
    clip("P/long1.mp4", {640, 360, "25", 20, true});
    clip("P/long2.mp4", {640, 360, "25", 20, true});
    const auto answer =
        post("/api/merge", {{"project_id", project_}, {"files", {"P/long1.mp4", "P/long2.mp4"}}})
            .json();
    const fs::path folder = root() / "Mac_dinh";
    // The error code keeps a folder that does not exist yet from throwing; the count is then 0 and
    // the wait goes on.
    const auto temp_folders = [&] {
        std::size_t n = 0;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec))
            n += entry.path().filename().string().starts_with("pivra_ghep_");
        return n;
    };
    // The temporary folder is the sign that the merge has really begun; stopping earlier would
    // test nothing.
    ASSERT_TRUE(wait_until([&] { return temp_folders() == 1; }));
    ASSERT_TRUE(stop_server(std::chrono::seconds(30)));
    // A stopped merge must clean up after itself: no temporary folder, no output file and no task.
    EXPECT_EQ(temp_folders(), 0u);
    EXPECT_FALSE(fs::exists(root() / text(answer.at("out"))));
    EXPECT_FALSE(db::one("SELECT id FROM tasks WHERE origin='merge'"));
}

}  // namespace
}  // namespace corvane::api
