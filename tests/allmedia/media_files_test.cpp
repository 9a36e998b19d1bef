// What the media browser makes of conversation files, in real Chromium against the Muse
// simulator with the real FFmpeg: thumbnails of each width (and without FFmpeg), local copies,
// frame grabs that leave nothing half-made, saving with numbered names, and merges that hold
// their output names until they end.
#include "media_files.hpp"
#include "browser_fixture.hpp"
#include "db/activity_log.hpp"
#include "merger/merge_job.hpp"
#include "paths.hpp"
#include "util/files.hpp"
#include "worker/naming.hpp"

#include <boost/json/array.hpp>

#include <stdlib.h>

#include <algorithm>
#include <optional>

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Sorted, because a directory is listed in no particular order and the tests compare whole lists.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Reads from the start of the log and at most 1000 lines, so back() is the newest line only while
// the log stays below that.
std::vector<std::string> log_texts() {
    std::vector<std::string> texts;
    for (const auto& line : db::logs_since(0, 1000))
        texts.push_back(line.text);
    return texts;
}

// Matches on the start of the text, so a line may go on after the prefix and still count.
std::size_t count_of(const std::vector<std::string>& texts, std::string_view prefix) {
    return static_cast<std::size_t>(std::count_if(
        texts.begin(), texts.end(), [&](const auto& t) { return t.starts_with(prefix); }));
}

// PATH without FFmpeg while it lives (none of the other places holds one here).
class NoFfmpeg {
public:
    NoFfmpeg() : saved_(::getenv("PATH")) { ::setenv("PATH", "/nonexistent", 1); }
    ~NoFfmpeg() { ::setenv("PATH", saved_.c_str(), 1); }
    NoFfmpeg(const NoFfmpeg&) = delete;
    NoFfmpeg& operator=(const NoFfmpeg&) = delete;

private:
    // A copy, since the text getenv points to may change once setenv replaces the variable.
    std::string saved_;
};

class AllMediaFilesTest : public AllMediaBrowserTest {
protected:
    // One conversation with a video and an image; the merges also take a second video.
    void SetUp() override {
        // The base goes first: the conversation below is sent through the server it starts.
        AllMediaBrowserTest::SetUp();
        files_ = conversation_files(json::array{
            json::object{{"kind", "video"}, {"name", "clip.mp4"}},
            json::object{{"kind", "image"}, {"name", "banh-mochi.png"}},
            json::object{{"kind", "video"}, {"name", "canh-2.mp4"}},
        });
        // A fatal failure here keeps the test body from running, so the tests may index files_
        // from 0 to 2 without checks.
        ASSERT_EQ(files_.size(), 3u);
    }

    // The form in which the API takes a conversation file. Path and size are those Muse reported,
    // and they also lead to its cache file.
    json::object ref(std::size_t index, std::string label = "") const {
        return {{"account_id", kAccount},
                {"path", files_[index].at("path")},
                {"size", files_[index].at("bytes")},
                {"label", std::move(label)}};
    }

    // An empty `w` leaves the parameter out altogether, which asks for the default width.
    std::string thumb_target(std::size_t index, std::string_view w) const {
        std::string rest = "&path=" + std::string(files_[index].at("path").as_string()) +
                           "&size=" + std::to_string(files_[index].at("bytes").as_int64());
        if (!w.empty()) rest.append("&w=").append(w);
        return am("thumb", rest);
    }

    // A cache made for the moment is enough, since only the path is worked out and nothing is
    // downloaded. The file exists there only if some request has fetched it before.
    fs::path cache_file(std::size_t index) {
        return make_cache()->_cache_file(kAccount,
                                         std::string(files_[index].at("path").as_string()),
                                         files_[index].at("bytes").as_int64());
    }

    // The merge job's final record, once its end callback (which writes the log) has returned.
    static merger::MergeJob finished(const std::string& id) {
        // Kept outside the polling function so that the last record read is still there after the
        // wait.
        std::optional<merger::MergeJob> job;
        EXPECT_TRUE(wait_until([&] {
            job = merger::job(id);
            return job && job->settled;
        }));
        return *job;
    }

    std::vector<json::object> files_;
};

TEST_F(AllMediaFilesTest, ThumbnailsOfEachWidthAndWithoutFfmpeg) {
    // Widths are held between 120 and 720: 50 becomes 120 and 2000 becomes 720. Without a width
    // the thumbnail is 360 wide.
    const struct {
        const char* w;
        int width;
    } cases[] = {{"50", 120}, {"2000", 720}, {"", 360}};
    for (const auto& c : cases) {
        const auto reply = get(thumb_target(0, c.w));
        ASSERT_EQ(reply.status, 200) << c.w << " " << reply.body;
        EXPECT_EQ(reply.header("Content-Type"), "image/jpeg");
        EXPECT_EQ(reply.header("Cache-Control"), "max-age=31536000");
        EXPECT_EQ(decoded_size(reply.body).width, c.width) << c.w;
    }
    // The thumbnails lie beside the cached video under its stem, named by the width used and not
    // the one asked for. The list is in sorted order, as "." comes before "_".
    const fs::path cached = cache_file(0);
    EXPECT_EQ(names_in(cached.parent_path()),
              (std::vector<std::string>{
                  cached.filename().string(), cached.stem().string() + "_t120.jpg",
                  cached.stem().string() + "_t360.jpg", cached.stem().string() + "_t720.jpg"}));
    // A picture gets one too: any file FFmpeg reads a frame from.
    EXPECT_EQ(get(thumb_target(1, "")).status, 200);

    // Lives to the end of the test, so everything below runs without FFmpeg.
    const NoFfmpeg no_ffmpeg;
    EXPECT_EQ(get(thumb_target(0, "2000")).status, 200);  // made once, answered from disk
    // 240 lies within the limits and has not been made yet, so this thumbnail really needs FFmpeg.
    const auto missing = get(thumb_target(0, "240"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.json().at("detail"), "Không có ffmpeg");
    const auto frame = post("/api/am/frame", ref(0));
    EXPECT_EQ(frame.status, 400);
    EXPECT_EQ(frame.json().at("detail"), "Không tìm thấy ffmpeg trên máy");
    // Two videos, so that the missing FFmpeg is the reason for the refusal and not too short a
    // selection.
    const auto merge = post("/api/am/merge", json::object{{"items", json::array{ref(0), ref(2)}}});
    EXPECT_EQ(merge.status, 400);
    EXPECT_EQ(merge.json().at("detail"), "Không tìm thấy ffmpeg trên máy");
}

TEST_F(AllMediaFilesTest, LocalCopiesAndFrameGrabsLandInTheReferenceFolder) {
    const fs::path refs = paths::get().REFS;
    // The label plays no part in a local copy; the extension checked below comes from the file
    // itself.
    const auto copy = post("/api/am/localize", ref(1, "không dùng"));
    ASSERT_EQ(copy.status, 200) << copy.body;
    const fs::path copied(std::string(copy.json().at("path").as_string()));
    EXPECT_EQ(copied.parent_path(), refs);
    EXPECT_EQ(copied.extension(), ".png");
    EXPECT_EQ(util::files::read_whole(copied), util::files::read_whole(cache_file(1)));

    // A time before the start and one with many decimals both have to give a frame instead of an
    // error.
    for (const double t : {-3.0, 1.23456}) {
        auto body = ref(0);
        body["t"] = t;
        const auto grabbed = post("/api/am/frame", body);
        ASSERT_EQ(grabbed.status, 200) << grabbed.body;
        const fs::path frame(std::string(grabbed.json().at("path").as_string()));
        EXPECT_EQ(frame.parent_path(), refs);
        EXPECT_TRUE(frame.filename().string().starts_with("frame_")) << frame;
        const auto size = decoded_size(util::files::read_whole(frame));
        EXPECT_GT(size.width, 0);  // whole, not scaled
    }
    // Taken after the successful grabs, so the comparison at the end shows whether the two failing
    // ones left anything behind.
    const auto before = names_in(refs);
    // Past the end FFmpeg ends well but writes no frame.
    auto late = ref(0);
    late["t"] = 100;
    const auto empty = post("/api/am/frame", late);
    EXPECT_EQ(empty.status, 400);
    EXPECT_TRUE(std::string(empty.json().at("detail").as_string())
                    .starts_with("Không bắt được khung hình: "))
        << empty.body;
    // A file FFmpeg cannot read: the detail ends with what it said.
    util::files::write_whole(cache_file(2), "không phải video");
    const auto refused = post("/api/am/frame", ref(2));
    EXPECT_EQ(refused.status, 400);
    const std::string detail(refused.json().at("detail").as_string());
    // The opening alone takes 35 bytes in UTF-8, so a size above 40 means that some of FFmpeg's
    // message follows.
    EXPECT_TRUE(detail.starts_with("Không bắt được khung hình: ") && detail.size() > 40) << detail;
    EXPECT_EQ(names_in(refs), before);
}

TEST_F(AllMediaFilesTest, SavingNumbersItsNamesAndStopsAtTheFirstRefusal) {
    const fs::path folder = worker::output_root() / "All_Media";
    // One label has an extension and the other has none: the second takes ".mp4" from its file.
    // Accents are dropped and the space becomes an underscore.
    const json::array items{ref(1, "Ảnh đẹp.png"), ref(0, "clip")};
    const auto first = post("/api/am/save", json::object{{"items", items}});
    ASSERT_EQ(first.status, 200) << first.body;
    const auto reply = first.json();
    EXPECT_EQ(reply.at("folder"), json::value(folder.string()));
    const auto& saved = reply.at("saved").as_array();
    ASSERT_EQ(saved.size(), 2u);
    const std::string one(saved[0].as_string());
    // The 15 characters after "All_Media/" are the time stamp, which both files of one save share;
    // the number after it is the item's place in the selection.
    const std::string stamp = one.substr(std::string("All_Media/").size(), 15);
    EXPECT_EQ(one, "All_Media/" + stamp + "_01_Anh_dep.png");
    EXPECT_EQ(saved[1].as_string(), "All_Media/" + stamp + "_02_clip.mp4");
    EXPECT_EQ(util::files::read_whole(folder / (stamp + "_02_clip.mp4")),
              util::files::read_whole(cache_file(0)));
    EXPECT_EQ(log_texts().back(), "[All Media] Đã lưu 2 file vào " + folder.string());

    // Within the same second the names are taken and move on to the next number.
    const auto again = post("/api/am/save", json::object{{"items", items}});
    ASSERT_EQ(again.status, 200) << again.body;
    const std::string stamp2 = std::string(again.json().at("saved").as_array()[0].as_string())
                                   .substr(std::string("All_Media/").size(), 15);
    // The clock may pass into the next second between the two saves. Then the stamp differs, the
    // names are free and no suffix is due, so the expected names follow the stamp actually seen.
    const std::string n = stamp2 == stamp ? "_2" : "";
    EXPECT_EQ(again.json().at("saved"),
              (json::array{json::string("All_Media/" + stamp2 + "_01_Anh_dep" + n + ".png"),
                           json::string("All_Media/" + stamp2 + "_02_clip" + n + ".mp4")}));

    const auto logs = log_texts().size();
    const auto files = names_in(folder).size();
    // The refusal sits in the middle: the item before it is saved and stays, and the one after it
    // is not tried. One file more in the folder proves both.
    json::array failing{ref(1), ref(0), ref(2)};
    failing[1].as_object()["account_id"] = "khong-co";
    const auto refused = post("/api/am/save", json::object{{"items", failing}});
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(refused.json().at("detail"), "Không có tài khoản này");
    EXPECT_EQ(names_in(folder).size(), files + 1);  // the first stays
    // The log line belongs to a save that went through, so a save broken off halfway adds none.
    EXPECT_EQ(log_texts().size(), logs);
    const auto empty = post("/api/am/save", json::object{{"items", json::array()}});
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(empty.json().at("detail"), "Chưa chọn file nào");
}

TEST_F(AllMediaFilesTest, MergesHoldTheirNamesUntilTheyEnd) {
    const json::array items{ref(0), ref(1), ref(2)};  // the picture is left out
    const auto a = post("/api/am/merge", json::object{{"items", items}, {"name", "Phim hè"}});
    // Sent without waiting for the first job, so both names are chosen while the first merge may
    // still be running.
    const auto b = post("/api/am/merge", json::object{{"items", items}, {"name", "Phim hè"}});
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_EQ(b.status, 200) << b.body;
    EXPECT_EQ(a.json().at("out"), "All_Media/Phim_he.mp4");
    // The first has not written its file yet, but its name is held.
    EXPECT_EQ(b.json().at("out"), "All_Media/Phim_he_2.mp4");
    // Both jobs have to end before the log is read, since their closing lines are written at the
    // end.
    for (const auto* reply : {&a, &b}) {
        const auto job = finished(std::string(reply->json().at("job").as_string()));
        EXPECT_EQ(job.state, "done") << job.error;
        const std::string out(reply->json().at("out").as_string());
        EXPECT_TRUE(fs::is_regular_file(worker::output_root() / out)) << out;
    }
    const auto texts = log_texts();
    EXPECT_EQ(count_of(texts, "[All Media] Bắt đầu ghép 2 video…"), 2u);
    // The full names with their extension keep the two apart: a line about Phim_he_2.mp4 does not
    // start with the text for Phim_he.mp4.
    EXPECT_EQ(count_of(texts, "[All Media] ✅ Đã ghép 2 video → All_Media/Phim_he.mp4"), 1u);
    EXPECT_EQ(count_of(texts, "[All Media] ✅ Đã ghép 2 video → All_Media/Phim_he_2.mp4"), 1u);

    // A video that is no video fails in the job and is logged so; no file is left.
    util::files::write_whole(cache_file(2), "không phải video");
    const auto failing = post("/api/am/merge", json::object{{"items", items}, {"name", "hỏng"}});
    ASSERT_EQ(failing.status, 200) << failing.body;
    const auto job = finished(std::string(failing.json().at("job").as_string()));
    EXPECT_EQ(job.state, "error");
    EXPECT_FALSE(fs::exists(worker::output_root() / "All_Media" / "hong.mp4"));
    // The newest line can be relied on because finished() waits until the callback that writes it
    // has returned.
    EXPECT_EQ(log_texts().back(), "[All Media] ❌ Ghép video lỗi: " + job.error);

    // Two items but a single video: the picture is dropped before the minimum of two is checked.
    const auto one = post("/api/am/merge", json::object{{"items", json::array{ref(0), ref(1)}}});
    EXPECT_EQ(one.status, 400);
    EXPECT_EQ(one.json().at("detail"), "Chọn ít nhất 2 video để ghép");
}

TEST_F(AllMediaFilesTest, ALongMergeNameIsCutToWhatTheFileSystemTakes) {
    std::string name;
    // The accented letter takes two bytes, so the 400 characters are 450 bytes as sent; the name
    // is then turned into plain letters and underscores before it is cut.
    for (int i = 0; i < 50; ++i)
        name += "Phim hè ";  // 400 characters
    const auto reply =
        post("/api/am/merge", json::object{{"items", json::array{ref(0), ref(2)}}, {"name", name}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::string out(reply.json().at("out").as_string());
    EXPECT_TRUE(out.starts_with("All_Media/Phim_he_Phim_he_")) << out;
    // size() counts bytes, the measure of the limit, and the folder is left out because the limit
    // is for the file name alone.
    EXPECT_LE(fs::path(out).filename().string().size(), worker::NAME_MAX_BYTES);
    // Running the merge to its end shows that the file system accepts the shortened name, not only
    // that it fits the constant.
    const auto job = finished(std::string(reply.json().at("job").as_string()));
    EXPECT_EQ(job.state, "done") << job.error;
    EXPECT_TRUE(fs::is_regular_file(worker::output_root() / out)) << out;
}

}  // namespace
}  // namespace corvane::test
