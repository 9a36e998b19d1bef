// Reference uploads and the two pickers through test dialogs.
#include "output_fixture.hpp"

#include "api/refs_routes.hpp"
#include "paths.hpp"

#include <gtest/gtest.h>

namespace corvane::api {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test::read_file;

using test::text;

// Both as_array and text() throw on another kind of value, so a reply without a proper list of
// strings fails the test.
std::vector<std::string> texts(const json::value& v) {
    std::vector<std::string> out;
    for (const auto& item : v.as_array())
        out.push_back(text(item));
    return out;
}

class Refs : public test::OutputApiTest {
protected:
    void SetUp() override {
        OutputApiTest::SetUp();
        start();
    }

    // A directory is read in no fixed order, so the tests use only the number of files and never
    // their positions.
    std::vector<fs::path> stored() const {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(p().REFS))
            files.push_back(entry.path());
        return files;
    }
};

TEST(Base64, DecodesLikeTheLenientDecoder) {
    EXPECT_EQ(decode_base64("aGVsbG8="), "hello");
    // Line breaks and spaces between the characters are skipped, and what follows complete padding
    // is dropped.
    EXPECT_EQ(decode_base64("aGVs\nbG8=\r\n"), "hello");
    EXPECT_EQ(decode_base64("aGVs bG8=ignored"), "hello");
    // Eight characters make two full groups and so six bytes; no padding is needed here.
    EXPECT_EQ(decode_base64("aGVsbG8h"), "hello!");
    EXPECT_EQ(decode_base64(""), "");
    EXPECT_THROW(decode_base64("aGVsbG8"), std::invalid_argument);  // padding missing
    EXPECT_THROW(decode_base64("a"), std::invalid_argument);
    // ASCII text after the padding is ignored, as above, but a byte outside ASCII is refused even
    // there.
    EXPECT_THROW(decode_base64("aGVsbG8=\xc3\xa9"), std::invalid_argument);  // not ASCII
}

TEST_F(Refs, StoresUploadsUnderNewNames) {
    // The explicit length keeps the NUL inside the string; without it the text would end after
    // "rest". Together with the CR LF and the high bytes, this shows that files are written
    // without any conversion.
    const std::string bytes = std::string("\x89PNG\r\n\x1a\nrest\0\xff", 14);
    const std::string b64 = "iVBORw0KGgpyZXN0AP8=";
    // The reply gives the name back as it was sent, but only its extension, in lower case, reaches
    // the stored file. The slash must not lead into a folder below REFS.
    const auto bare = post("/api/refs/upload", {{"name", "Ảnh/Photo.JPG"}, {"data", b64}});
    ASSERT_EQ(bare.status, 200) << bare.body;
    // The same content as a data URL: everything up to the comma has to go before decoding.
    const auto url = post("/api/refs/upload",
                          {{"name", "clip.MKV"}, {"data", "data:video/x-matroska;base64," + b64}});
    ASSERT_EQ(url.status, 200) << url.body;

    const auto first = bare.json().as_object();
    EXPECT_EQ(first.begin()->key(), "ok");
    EXPECT_EQ(text(first.at("name")), "Ảnh/Photo.JPG");
    const fs::path a = text(first.at("path"));
    const fs::path b = text(url.json().at("path"));
    EXPECT_EQ(a.parent_path(), p().REFS);
    EXPECT_EQ(a.extension(), ".jpg");
    EXPECT_EQ(a.stem().string().size(), 12u);
    EXPECT_EQ(b.extension(), ".mkv");
    EXPECT_EQ(read_file(a), bytes);
    EXPECT_EQ(read_file(b), bytes);
    // The same picture sent again becomes a third file and does not replace the first.
    const auto again = post("/api/refs/upload", {{"name", "Photo.JPG"}, {"data", b64}});
    EXPECT_NE(text(again.json().at("path")), a.string());
    EXPECT_EQ(stored().size(), 3u);
}

// An upload carries a whole picture or clip, far more than any JSON request may hold.
TEST_F(Refs, UploadsTakeMoreThanOtherRoutes) {
    const std::string b64(6 << 20, 'A');  // 4.5 MiB of zero bytes
    const auto upload = post("/api/refs/upload", {{"name", "big.png"}, {"data", b64}});
    ASSERT_EQ(upload.status, 200) << upload.body.substr(0, 200);
    // Four characters carry three bytes: 6 * 2^20 / 4 * 3 = 4,718,592, which is 9 * 2^19.
    EXPECT_EQ(fs::file_size(text(upload.json().at("path"))), std::size_t{9} << 19);

    // The same text sent to another route is over the general limit of 4 MiB, so it is refused
    // with 413.
    const auto other = post("/api/refs/pick-files", {{"padding", b64}});
    EXPECT_EQ(other.status, 413);
    EXPECT_EQ(text(other.json().at("detail")), "Dữ liệu gửi lên quá lớn: tối đa 4 MiB");
    EXPECT_EQ(stored().size(), 1u);
}

TEST_F(Refs, RefusesUnknownKindsAndBadBodiesWithoutAFile) {
    // Besides an unknown extension and none at all, ".png" is a bare name without an extension,
    // and "a.png/" ends in a slash and so has no file name.
    for (const char* name : {"notes.txt", "photo", ".png", "a.png/"}) {
        const auto reply = post("/api/refs/upload", {{"name", name}, {"data", "aGVsbG8="}});
        EXPECT_EQ(reply.status, 400) << name;
        EXPECT_EQ(text(reply.json().at("detail")), "Chỉ nhận file ảnh hoặc video");
    }
    // The name is acceptable here, so the refusal comes from decoding: missing padding, bare and
    // in a data URL, and a character outside ASCII. The count at the end shows that none of them
    // left a file.
    for (const char* data : {"aGVsbG8", "data:image/png;base64,aGVsbG8", "aGVsbG8=é"}) {
        const auto reply = post("/api/refs/upload", {{"name", "a.png"}, {"data", data}});
        EXPECT_EQ(reply.status, 500) << data;
        EXPECT_FALSE(reply.json().at("ok").as_bool());
    }
    EXPECT_EQ(post("/api/refs/upload", {{"name", "a.png"}}).status, 422);
    EXPECT_TRUE(stored().empty());
}

TEST_F(Refs, PickFilesThroughTheDialog) {
    // No dialog has been set yet, so both routes report that it could not be opened.
    for (const char* route : {"/api/refs/pick-files", "/api/refs/pick-folder"}) {
        const auto reply = post(route, json::object{});
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(text(reply.json().at("detail")), "Không mở được hộp thoại");
    }
    // Recording the flag shows that the route passes the query's choice on to the dialog and does
    // not only filter afterwards.
    std::vector<bool> asked;
    hooks_.set_pick_files([&](bool video) {
        asked.push_back(video);
        return std::vector<std::string>{"/m/notes.txt", "/m/Clip.MOV", "/m/b.png"};
    });
    // Without the video option the chosen paths come back as they are, even the text file. With it
    // only videos stay, whatever the case of their extension.
    EXPECT_EQ(texts(post("/api/refs/pick-files", json::object{}).json().at("paths")),
              (std::vector<std::string>{"/m/notes.txt", "/m/Clip.MOV", "/m/b.png"}));
    EXPECT_EQ(texts(post("/api/refs/pick-files?video=true", json::object{}).json().at("paths")),
              (std::vector<std::string>{"/m/Clip.MOV"}));
    EXPECT_EQ(asked, (std::vector<bool>{false, true}));
    EXPECT_EQ(post("/api/refs/pick-files?video=maybe", json::object{}).status, 422);

    // Choosing nothing is a success with an empty list, not an error.
    hooks_.set_pick_files([](bool) { return std::vector<std::string>{}; });
    EXPECT_EQ(post("/api/refs/pick-files", json::object{}).body, R"({"ok":true,"paths":[]})");
}

// A chosen path that holds a NUL names no file or folder: the system would end it at the NUL.
TEST_F(Refs, PickedPathsHoldingANulNeverReachThePage) {
    // Joining with a char keeps the NUL, which a plain literal would end at. By its extension this
    // is a video, yet the system would open "/m/secret.db", so the video filter alone would let it
    // through.
    const std::string cut = std::string("/m/secret.db") + '\0' + ".mp4";
    hooks_.set_pick_files([&](bool) {
        return std::vector<std::string>{"/m/a.png", cut, "/m/b.mp4"};
    });
    EXPECT_EQ(texts(post("/api/refs/pick-files", json::object{}).json().at("paths")),
              (std::vector<std::string>{"/m/a.png", "/m/b.mp4"}));
    EXPECT_EQ(texts(post("/api/refs/pick-files?video=true", json::object{}).json().at("paths")),
              (std::vector<std::string>{"/m/b.mp4"}));

    const fs::path folder = install_.path() / "Ảnh mẫu";
    // The folder exists and holds a picture, so a route that cut the path at the NUL would list
    // a.png. The reply must be empty and name no folder.
    test::write_file(folder / "a.png", "x");
    hooks_.set_pick_folder([&] { return std::optional(folder.string() + '\0' + "x"); });
    EXPECT_EQ(post("/api/refs/pick-folder", json::object{}).body, R"({"ok":true,"paths":[]})");
}

TEST_F(Refs, PickFolderListsItsMediaInNaturalOrder) {
    const fs::path folder = install_.path() / "Ảnh mẫu";
    fs::create_directories(folder / "sub.png");  // judged by its name alone
    fs::create_directories(folder / "nested");
    // The names mix upper and lower case, numbers of different lengths and full-width digits,
    // which must be ordered by value as well.
    for (const char* name : {"img10.png", "img2.PNG", "a.png", "10.png", "a1.png", "p２.jpg",
                             "p１０.jpg", "clip.mp4", "notes.txt"}) {
        test::write_file(folder / name, "x");
    }
    test::write_file(folder / "nested" / "deep.png", "x");
    // The dialog reads this variable by reference, so assigning to it below changes what the next
    // call chooses.
    std::optional<std::string> chosen = folder.string();
    hooks_.set_pick_folder([&] { return chosen; });

    const auto images = post("/api/refs/pick-folder", json::object{}).json();
    std::vector<std::string> expected;
    // Numbers compare by value, so img2 comes before img10 and full-width 2 before 10, and the
    // case of the extension does not matter. a1.png comes before a.png, although "." sorts before
    // "1" in plain byte order. deep.png is absent because nested folders are not searched.
    for (const char* name : {"10.png", "a1.png", "a.png", "img2.PNG", "img10.png", "p２.jpg",
                             "p１０.jpg", "sub.png"}) {
        expected.push_back((folder / name).string());
    }
    EXPECT_EQ(texts(images.at("paths")), expected);
    EXPECT_EQ(text(images.at("folder")), folder.string());
    EXPECT_EQ(texts(post("/api/refs/pick-folder?video=1", json::object{}).json().at("paths")),
              std::vector<std::string>{(folder / "clip.mp4").string()});

    // No value and an empty string both count as a cancelled dialog, and the reply then has no
    // folder.
    for (const auto& cancelled : {std::optional<std::string>(), std::optional<std::string>("")}) {
        chosen = cancelled;
        EXPECT_EQ(post("/api/refs/pick-folder", json::object{}).body, R"({"ok":true,"paths":[]})");
    }
    const fs::path empty = install_.path() / "trống";
    fs::create_directories(empty);
    chosen = empty.string();
    // A folder without media was still chosen, so unlike after a cancel the reply names it.
    EXPECT_EQ(post("/api/refs/pick-folder", json::object{}).body,
              R"({"ok":true,"paths":[],"folder":")" + empty.string() + "\"}");
}

}  // namespace
}  // namespace corvane::api
