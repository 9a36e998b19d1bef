/*
 * Creates, lists, edits and deletes characters and checks that the database row and the picture
 * files stay in step. Pictures start in a temporary source folder; create and update copy them
 * into the characters folder and store the copies' paths as a JSON array in the row, which
 * all_characters reads back. The tests therefore look at both sides, the folder's contents and the
 * raw column. Refused calls matter most: they must leave both as they were.
 */
#include "characters/characters.hpp"

#include "db/store.hpp"
#include "support/store_fixture.hpp"
#include "util/errors.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/regex.hpp>

namespace corvane::characters {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::SizeIs;

class Characters : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        for (const char* name : {"a.png", "b.PNG", "c.jpg", "d.webp", "notes.txt"}) {
            // The content names its source, so a copy can be traced back to the file it came from.
            // None of these is a real picture: files are accepted by extension.
            test::write_file(sources_ / name, std::string("image ") + name);
        }
    }
    std::string src(const char* name) const { return (sources_ / name).string(); }
    // Sorted because a directory is listed in no particular order, and two listings are compared
    // with each other.
    std::vector<std::string> files_in_folder() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(p().CHARACTERS)) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // Reads the column itself, since all_characters leaves out files that are gone. The row has to
    // exist: the result is dereferenced unchecked.
    std::string stored_images(const std::string& id) const {
        return db::one("SELECT images FROM characters WHERE id=?", {id})->text("images");
    }
    // Gives the message of a ValidationError, or a fixed text when the call goes through, so a
    // missing refusal shows up as a plain mismatch. Exceptions of other types pass on and fail the
    // test.
    static std::string refusal(const std::function<void()>& call) {
        try {
            call();
        } catch (const ValidationError& e) {
            return e.what();
        }
        return "(no refusal)";
    }

    test::TempDir sources_;
};

TEST_F(Characters, CreateCopiesImagesAndStoresTheTrimmedName) {
    const std::string id = create("  Lan  ", {src("notes.txt"), src("b.PNG")}, "cô gái tóc dài");
    const auto all = all_characters();
    ASSERT_THAT(all, SizeIs(1));
    EXPECT_EQ(all[0].name, "Lan");
    EXPECT_EQ(all[0].note, "cô gái tóc dài");
    // A copy is named by the character's id, the time in milliseconds (13 digits) and the
    // picture's place in the list it was given.
    ASSERT_THAT(all[0].images, SizeIs(1));
    // The skipped text file still counts: the copy is numbered 1, extension in lower case.
    const boost::regex copy_name(id + R"(_\d{13}_1\.png)");
    const fs::path copy(all[0].images[0]);
    EXPECT_TRUE(boost::regex_match(copy.filename().string(), copy_name)) << copy;
    EXPECT_EQ(copy.parent_path(), p().CHARACTERS);
    EXPECT_EQ(test::read_file(copy), "image b.PNG");
    EXPECT_EQ(stored_images(id), "[\"" + copy.string() + "\"]");
}

TEST_F(Characters, CreateRefusalsComeBeforeAnyCopy) {
    create("Lan", {src("a.png")});
    EXPECT_EQ(refusal([&] { create("   ", {src("a.png")}); }), "Chưa đặt tên nhân vật");
    // The name is trimmed before it is compared, and the message quotes the trimmed form.
    EXPECT_EQ(refusal([&] { create(" lan ", {src("c.jpg")}); }), "Đã có nhân vật tên \"lan\"");
    // A text file and a missing file both count as no picture, so nothing usable is left.
    EXPECT_EQ(refusal([&] {
                  create("Minh", {src("notes.txt"), "/nonexistent.png"});
              }),
              "Cần ít nhất 1 ảnh nhân vật");
    // One file and one row, both from the first create: the three refused calls left nothing
    // behind.
    EXPECT_THAT(files_in_folder(), SizeIs(1));
    EXPECT_THAT(all_characters(), SizeIs(1));
    // SQLite's lower() folds A to Z only, so these are different names.
    create("Đạt", {src("a.png")});
    EXPECT_NO_THROW(create("đạt", {src("a.png")}));
}

TEST_F(Characters, ListingLeavesOutMissingFilesAndKeepsAgeOrder) {
    const std::string lan = create("Lan", {src("a.png"), src("c.jpg")});
    create("Minh", {src("d.webp")});
    const auto before = all_characters();
    fs::remove(before[0].images[0]);
    const auto after = all_characters();
    EXPECT_EQ(after[0].name, "Lan");
    EXPECT_EQ(after[1].name, "Minh");
    EXPECT_THAT(after[0].images, ElementsAre(before[0].images[1]));
    // The missing file is left out only while listing; the stored array still holds both paths.
    EXPECT_THAT(boost::json::parse(stored_images(lan)).as_array(), SizeIs(2));
}

TEST_F(Characters, EditRenamesAddsAndRemoves) {
    const std::string id = create("Lan", {src("a.png"), src("c.jpg")}, "ghi chú");
    const auto images = all_characters()[0].images;

    // "LAN" equals the character's present name apart from case, so its own row must not count as
    // a duplicate. A note of nullopt keeps the old one, and a path to remove that is not in the
    // list is ignored.
    update(id, {.name = "LAN",
                .note = std::nullopt,
                .add = {src("d.webp")},
                .remove = {images[0], "/not/listed.png"}});
    auto edited = all_characters()[0];
    EXPECT_EQ(edited.name, "LAN");
    EXPECT_EQ(edited.note, "ghi chú");
    ASSERT_THAT(edited.images, SizeIs(2));
    // Removal comes first: of two pictures c.jpg is left, and the new one is appended after it
    // with number 1. Adding first would have given it number 2.
    EXPECT_EQ(edited.images[0], images[1]);
    // Numbered after the list as it stands once the removal is done.
    EXPECT_TRUE(edited.images[1].ends_with("_1.webp")) << edited.images[1];
    EXPECT_FALSE(fs::exists(images[0]));

    // Blank values differ by field: a blank name keeps the old name, while an empty note clears
    // the note.
    update(id, {.name = "   ", .note = ""});
    edited = all_characters()[0];
    EXPECT_EQ(edited.name, "LAN");
    EXPECT_EQ(edited.note, "");
    EXPECT_EQ(refusal([&] { update("nobody", {.name = "X"}); }), "Không có nhân vật này");
}

TEST_F(Characters, RefusedEditLosesNothing) {
    const std::string lan = create("Lan", {src("a.png")});
    create("Minh", {src("c.jpg")});
    const auto before_files = files_in_folder();
    const std::string before_images = stored_images(lan);
    const auto lan_image = all_characters()[0].images[0];

    // The edit asks for a taken name, a new picture and a removal all at once. The name has to be
    // checked before any file is touched, or Lan would lose her only picture to an edit that is
    // then refused.
    EXPECT_EQ(refusal([&] {
                  update(lan, {.name = "minh", .add = {src("d.webp")}, .remove = {lan_image}});
              }),
              "Đã có nhân vật tên \"minh\"");
    EXPECT_EQ(files_in_folder(), before_files);
    EXPECT_EQ(stored_images(lan), before_images);
    EXPECT_TRUE(fs::exists(lan_image));
}

TEST_F(Characters, CopiesNeverReplaceAFile) {
    // Occupy every name the next copies could take within the next few milliseconds.
    const auto start = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    // The file name holds the millisecond, so 200 consecutive values are occupied. The window
    // counts from start and also has to cover the time spent writing these files.
    for (auto ms = start; ms < start + 200; ++ms) {
        test::write_file(p().CHARACTERS / ("cid_" + std::to_string(ms) + "_0.png"), "owned");
    }
    const auto copies = copy_in("cid", {src("a.png")});
    ASSERT_THAT(copies, SizeIs(1));
    EXPECT_EQ(test::read_file(copies[0]), "image a.png");
    // The copy had to find a free name, so each occupied file must still hold its own content.
    for (auto ms = start; ms < start + 200; ++ms) {
        EXPECT_EQ(test::read_file(p().CHARACTERS / ("cid_" + std::to_string(ms) + "_0.png")),
                  "owned");
    }
}

TEST_F(Characters, DeleteRemovesRowAndOnlyItsOwnFiles) {
    const std::string id = create("Lan", {src("a.png"), src("c.jpg")});
    const auto images = all_characters()[0].images;
    fs::remove(images[0]);
    // A tampered list must not reach files outside the characters folder.
    test::write_file(sources_ / "outside.png", "keep me");
    // The third entry begins with the characters folder's path and then steps out through "..", so
    // comparing only the start of the text would let it through and delete the database.
    const std::string tampered = "[\"" + images[1] + "\", \"" + src("outside.png") + "\", \"" +
                                 (p().CHARACTERS / ".." / "studio.db").string() + "\"]";
    db::x("UPDATE characters SET images=? WHERE id=?", {tampered, id});

    delete_character(id);
    EXPECT_FALSE(db::one("SELECT id FROM characters"));
    EXPECT_FALSE(fs::exists(images[1]));
    EXPECT_EQ(test::read_file(sources_ / "outside.png"), "keep me");
    EXPECT_TRUE(fs::exists(p().DB_FILE));
    // Deleting an unknown id is quietly accepted, unlike update, which refuses it.
    EXPECT_NO_THROW(delete_character("nobody"));
}

TEST_F(Characters, NonAsciiPathsAreStoredEscaped) {
    const std::string id = create("Hoa", {src("a.png")});
    const std::string image = all_characters()[0].images[0];
    // Move the copy under a Vietnamese name, as an older version may have stored it.
    const fs::path renamed = p().CHARACTERS / "Hoà.png";
    fs::rename(image, renamed);
    // Puts the path into the column as raw UTF-8, bypassing the code that normally writes the
    // list.
    db::x("UPDATE characters SET images=? WHERE id=?", {"[\"" + renamed.string() + "\"]", id});
    update(id, {.note = "x"});
    EXPECT_NE(stored_images(id).find("Ho\\u00e0.png"), std::string::npos) << stored_images(id);
    EXPECT_EQ(all_characters()[0].images[0], renamed.string());
}

}  // namespace
}  // namespace corvane::characters
