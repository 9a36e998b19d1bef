// Output folder, project folder names, video titles and numbers, and saving result files.
#include "worker/naming.hpp"
#include "db/store.hpp"
#include "fake_muse.hpp"
#include "runner_fixture.hpp"
#include "util/utf8.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

namespace corvane::worker {
namespace {

namespace fs = std::filesystem;
using test::write_file;

// Checks how names for saved results are made, from pure text functions up to files on disk. The
// first tests feed tables of texts to the slug, title, cutting and extension functions; the later
// ones use the runner fixture's database and an output folder under its install directory. There,
// video numbers come from what the folder already holds and from the task's own row, and saving
// joins folder, number, title and extension into one entry relative to the output root.
TEST(Slug, KeepsLatinLettersWithoutMarks) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"Mặc định", "Mac_dinh"},
        {"Dự án mới", "Du_an_moi"},
        {"ĐÀ NẴNG 2024!", "DA_NANG_2024"},
        {"Phở bò / Bún chả", "Pho_bo_Bun_cha"},
        {"中文项目", "du_an"},
        {"", "du_an"},
        {"__a__b__", "a_b"},
        {"đường Đông", "duong_Dong"},
    };
    for (const auto& [name, folder] : cases)
        EXPECT_EQ(slug(name), folder) << name;
}

TEST(PromptTitle, RemovesWhatFileSystemsRefuse) {
    // Refused characters are dropped, not turned into spaces, so "a/b:" becomes "ab"; runs of
    // white space shrink to one space, and trailing dots and spaces go. A prompt with nothing left
    // is called "video". The limit is 50 characters, not bytes: the Vietnamese sentence is cut
    // right after "chiều", its 50th character.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"a/b: c? <e>|f #g %h", "ab c ef g h"},
        {"A / B", "A B"},
        {"Hello...   ", "Hello"},
        {"x\n\ny", "x y"},
        {"...", "video"},
        {"     ", "video"},
        {"", "video"},
        {"Một con mèo đang ngủ trên ghế sofa, ánh nắng chiều chiếu qua cửa sổ, phong cách điện ảnh",
         "Một con mèo đang ngủ trên ghế sofa, ánh nắng chiều"},
        {std::string(80, 'a'), std::string(50, 'a')},
        {"tab\there\x01", "tab here"},
    };
    for (const auto& [prompt, title] : cases)
        EXPECT_EQ(prompt_title(prompt), title) << prompt;
}

TEST(FitName, CutsBetweenCharactersToLeaveRoomForTheSuffix) {
    const std::string d300 = [] {
        std::string text;
        for (int i = 0; i < 150; ++i)
            text += "đ";  // two bytes each
        return text;
    }();
    struct Case {
        std::string name;
        std::size_t added;
        std::size_t bytes;
    };
    // The limit is 255 bytes less the room asked for. In d300 the 255th byte would split a "đ", so
    // 254 remain; with an "a" in front, 1 + 127 * 2 fills 255 exactly. Asking for more room than
    // the limit gives an empty name, not a wrapped-around size.
    const std::vector<Case> cases{
        {"Phim", NAME_SUFFIX_BYTES, 4},
        {std::string(400, 'a'), NAME_SUFFIX_BYTES, 230},
        {std::string(400, 'a'), 0, 255},
        {d300, 0, 254},
        {"a" + d300, 0, 255},
        {std::string(300, 'a'), 300, 0},
    };
    for (const auto& c : cases) {
        const std::string fitted = fit_name(c.name, c.added);
        EXPECT_EQ(fitted.size(), c.bytes) << c.name.size() << " " << c.added;
        EXPECT_TRUE(c.name.starts_with(fitted));
        EXPECT_TRUE(util::utf8::is_valid(fitted));
    }
    // A merge's name and a project's folder keep room for what follows them.
    EXPECT_EQ(merge_base_name(std::string(400, 'x'), 0), std::string(230, 'x'));
    // A folder's name is cut shorter than a merge's because image files in it begin with the same
    // name and then add their number, as in Mac_dinh/Mac_dinh_007.png.
    EXPECT_EQ(project_folder(std::string(400, 'x')), std::string(199, 'x'));
    EXPECT_EQ(project_folder("Mặc định"), "Mac_dinh");
    std::string faces;
    for (int i = 0; i < 50; ++i)
        faces += "😀";  // four bytes each
    // The byte limit wins here: the text has 53 characters, under 60, but 101 bytes end inside the
    // 26th face, so 25 whole faces, 100 bytes, are kept.
    EXPECT_EQ(prompt_title(faces + " và", 60, 101), std::string(faces, 0, 100));
    // Four bytes leave "ab .", and the dot and space that the cut brought to the end are removed
    // as well.
    EXPECT_EQ(prompt_title("ab . cd", 50, 4), "ab");
}

TEST(Extension, OnlyShortPlainSubtypes) {
    // A subtype is used only if it is made of plain letters and is short, and it is lowered first;
    // anything else, such as a path, a hyphen or the eleven letters here, becomes "bin". That
    // keeps a served MIME type from steering the path. JPEG maps to png here, while
    // subtype_extension keeps the subtype itself.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"image/png", "png"},
        {"image/jpeg", "png"},
        {"video/mp4", "mp4"},
        {"video/webm", "webm"},
        {"video/quicktime", "quicktime"},
        {"video/..\\..\\x", "bin"},
        {"video/a:b", "bin"},
        {"video/", "bin"},
        {"video/x-matroska", "bin"},
        {"video/ABCDEFGHIJK", "bin"},
        {"video/WEBM", "webm"},
    };
    for (const auto& [mime, ext] : cases)
        EXPECT_EQ(extension_for(mime), ext) << mime;
    EXPECT_EQ(subtype_extension("image/jpeg"), "jpeg");
    EXPECT_EQ(subtype_extension("image/ev il"), "bin");
}

class Naming : public test::RunnerTest {
protected:
    fs::path out() const { return install_.path() / "out"; }
};

TEST_F(Naming, OutputRootIsTheSettingElseTheDefault) {
    EXPECT_EQ(output_root(), out());
    set("output_dir", "");
    EXPECT_EQ(output_root(), p().DEFAULT_OUTPUT);
}

TEST_F(Naming, NextVideoNumberFromTheFolder) {
    struct Case {
        std::vector<std::string> names;
        std::int64_t next;
    };
    // The next number is one past the highest "N. title" video, whatever the case of its
    // extension; "12.x.mp4" lacks the space and a .png is no video. Names like F_025 count by how
    // many there are, not by their number: F_001 and F_025 give 3. They must start with the
    // folder's exact name and have at least three digits, so the last case stays at 1.
    const std::vector<Case> cases{
        {{}, 1},
        {{"3. a.mp4", "10. b.MOV"}, 11},
        {{"12.x.mp4", "5. x.png"}, 1},
        {{"2. x.mp4", "F_001.mp4", "F_025.webm", "F_7777.mov"}, 4},
        {{"F_001.mp4", "F_025.mp4"}, 3},
        {{"F_01.mp4", "G_001.mp4", "f_001.mp4"}, 1},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case has its own parent, so that the folder itself can be called F every time, as
        // the F_ names need.
        const fs::path folder = out() / ("c" + std::to_string(n++)) / "F";
        fs::create_directories(folder);
        for (const auto& name : c.names)
            write_file(folder / name, "x");
        EXPECT_EQ(next_video_no(folder), c.next) << folder;
    }
    EXPECT_EQ(next_video_no(out() / "missing"), 1);
}

TEST_F(Naming, VideoNumbersAreReservedInPromptOrder) {
    const auto project = add_project("Dự án mới");
    const auto old = add_task(project, "video", "old", {{"status", "done"}, {"out_no", 5}});
    const auto later = add_task(project, "video", "b");
    const auto first = add_task(project, "remix", "a");
    const auto image = add_task(project, "image", "img");
    const auto last = add_task(project, "video", "c");
    // The seq values run against the order of creation, so numbers handed out by row order would
    // fail the test. The file "7. a.mp4" outranks the finished task's 5, so seq 2, 4 and 9 get 8,
    // 9 and 10.
    db::update("tasks", later, {{"seq", 4}});
    db::update("tasks", first, {{"seq", 2}});
    db::update("tasks", last, {{"seq", 9}});
    fs::create_directories(out() / "Du_an_moi");
    write_file(out() / "Du_an_moi" / "7. a.mp4", "x");

    reserve_video_numbers();
    EXPECT_EQ(task(first).integer("out_no"), 8);
    EXPECT_EQ(task(later).integer("out_no"), 9);
    EXPECT_EQ(task(last).integer("out_no"), 10);
    EXPECT_TRUE(task(image).at("out_no").is_null());
    EXPECT_EQ(task(old).integer("out_no"), 5);

    // Written once: a second reservation changes nothing.
    db::update("tasks", first, {{"status", "stopped"}});
    reserve_video_numbers();
    EXPECT_EQ(task(first).integer("out_no"), 8);
}

TEST_F(Naming, SavedFilesTakeNumberedNamesAndNeverReplaceOne) {
    const auto project = add_project("Mặc định");
    const auto image_task = add_task(project, "image", "hoa", {{"seq", 7}});
    const auto video_task = add_task(project, "video", "Hoa sen", {{"out_no", 12}});
    const auto t = db::task_row(task(image_task));
    const auto v = db::task_row(task(video_task));
    const std::string png = test::png_file().bytes;
    const std::string video = test::video_file().bytes;

    struct Case {
        const db::TaskRow& t;
        int idx;
        std::string data;
        std::string mime;
        std::string entry;
    };
    // The order of the cases matters, as all save into one folder and earlier files stay. A taken
    // name gets _lan2, then _lan3, while another extension is another name and needs no mark.
    // Images are numbered by seq, padded to three digits, and videos by out_no; a second file of
    // one task adds _2 or -2. Real PNG data is saved as .png even when declared as webp, but bytes
    // that are no image keep their declared subtype. The last case gets 13 because 12 is by then
    // the folder's highest.
    const std::vector<Case> cases{
        {t, 0, png, "image/png", "Mac_dinh/Mac_dinh_007.png"},
        {t, 1, png, "image/png", "Mac_dinh/Mac_dinh_007_2.png"},
        {t, 0, png, "image/webp", "Mac_dinh/Mac_dinh_007_lan2.png"},
        {t, 0, "not an image", "image/jpeg", "Mac_dinh/Mac_dinh_007.jpeg"},
        {t, 0, "broken\x89PNG", "image/we:ird", "Mac_dinh/Mac_dinh_007.bin"},
        {v, 0, video, "video/mp4", "Mac_dinh/12. Hoa sen.mp4"},
        {v, 1, video, "video/mp4", "Mac_dinh/12-2. Hoa sen.mp4"},
        {v, 0, video, "video/mp4", "Mac_dinh/12. Hoa sen_lan2.mp4"},
        {v, 0, video, "video/mp4", "Mac_dinh/12. Hoa sen_lan3.mp4"},
        {v, 0, video, "video/webm", "Mac_dinh/12. Hoa sen.webm"},
        {v, 0, video, "video/quicktime", "Mac_dinh/12. Hoa sen.quicktime"},
        {v, 0, video, "video/..%2f..", "Mac_dinh/12. Hoa sen.bin"},
        // A video file of an image task is named as a video, numbered from the folder.
        {t, 0, video, "video/mp4", "Mac_dinh/13. hoa.mp4"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(worker::Runner::_save(c.t, c.idx, c.data, c.mime), c.entry) << c.entry;
    }
    EXPECT_EQ(test::read_file(out() / "Mac_dinh" / "Mac_dinh_007.jpeg"), "not an image");
    EXPECT_EQ(test::read_file(out() / "Mac_dinh" / "12. Hoa sen.mp4"), video);
    EXPECT_TRUE(test::read_file(out() / "Mac_dinh" / "Mac_dinh_007.png").starts_with("\x89PNG"));
    // A leftover temporary file with a dot name would show up here.
    for (const auto& entry : fs::directory_iterator(out() / "Mac_dinh")) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    }
}

TEST_F(Naming, NamesFromLongTextsFitTheFileSystem) {
    std::string long_name;
    for (int i = 0; i < 80; ++i)
        long_name += "Dự án ";
    const auto project = add_project(long_name);
    std::string faces;
    for (int i = 0; i < 60; ++i)
        faces += "😀";
    // The largest 64-bit number has 19 digits, and index 41 adds a further "42", so the parts
    // after the text are about as long as they get.
    const auto image_task = add_task(project, "image", "x", {{"seq", 9223372036854775807LL}});
    const auto video_task = add_task(project, "video", faces, {{"out_no", 9223372036854775807LL}});
    const auto t = db::task_row(task(image_task));
    const auto v = db::task_row(task(video_task));
    // Each file is saved twice so that the second name must also make room for _lan2.
    const std::vector<std::string> entries{
        worker::Runner::_save(t, 41, "not an image", "image/quicktimex"),
        worker::Runner::_save(t, 41, "not an image", "image/quicktimex"),
        worker::Runner::_save(v, 41, test::video_file().bytes, "video/quicktime"),
        worker::Runner::_save(v, 41, test::video_file().bytes, "video/quicktime"),
    };
    for (const auto& entry : entries) {
        EXPECT_TRUE(fs::is_regular_file(out() / entry)) << entry;
        // The limit holds for one part of a path, so folder and file name are measured apart.
        for (const auto& part : fs::path(entry))
            EXPECT_LE(part.string().size(), NAME_MAX_BYTES) << entry;
    }
    // The cut must fall on the project's name or the title: a repeat mark or extension cut short
    // could bring back a name already in use or change the file's type.
    EXPECT_TRUE(entries[1].ends_with("_lan2.quicktimex")) << entries[1];
    EXPECT_TRUE(entries[3].ends_with("_lan2.quicktime")) << entries[3];
}

TEST_F(Naming, AProjectWithoutRowSavesIntoDuAn) {
    const auto project = add_project("Gone");
    const auto id = add_task(project, "image", "x");
    auto t = db::task_row(task(id));
    // With foreign keys off, SQLite neither refuses the delete nor passes it on to the task, which
    // leaves a task pointing at no project. The setting is put back before saving.
    db::x("PRAGMA foreign_keys=OFF");
    db::x("DELETE FROM projects WHERE id=?", {project});
    db::x("PRAGMA foreign_keys=ON");
    EXPECT_EQ(worker::Runner::_save(t, 0, test::png_file().bytes, "image/png"),
              "du_an/du_an_001.png");
}

TEST_F(Naming, AFailedSaveLeavesNoFile) {
    const auto project = add_project("P");
    const auto t = db::task_row(task(add_task(project, "image", "x")));
    // A regular file holds the folder's name, so the folder cannot be made. The save has to throw
    // and leave that file as it was.
    write_file(out() / "P", "a file where the folder should be");
    EXPECT_THROW(worker::Runner::_save(t, 0, test::png_file().bytes, "image/png"), std::exception);
    EXPECT_EQ(test::read_file(out() / "P"), "a file where the folder should be");
}

}  // namespace
}  // namespace corvane::worker
