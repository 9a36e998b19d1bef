// What the film reads out of a script (values of the wrong type included), the texts it
// builds, where a character's picture may come from, and the names characters are saved under.
#include "autofilm/script.hpp"

#include "characters/characters.hpp"
#include "support/png.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

#include <boost/json/parse.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane::autofilm {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A malformed literal, or one whose top level is not an object, throws here and fails the test, so
// a typo in a test script cannot pass for an empty script.
json::object script(const char* text) {
    return json::parse(text).as_object();
}

TEST(FilmScript, ValuesOfTheWrongTypeCountAsEmpty) {
    struct Case {
        const char* script;
        bool has_scenes;
        std::vector<std::string> prompts;
    };
    // The two functions answer different questions: has_scenes asks for a non-empty array,
    // scene_prompts for usable text. The fifth row shows the gap: five entries, none with a string
    // prompt, give true and yet an empty list. The last row drops the blank prompt and trims " Mưa
    // rơi ", keeping script order.
    const Case cases[] = {
        {R"({})", false, {}},
        {R"({"scenes": []})", false, {}},
        {R"({"scenes": "cảnh 1"})", false, {}},
        {R"({"scenes": {"prompt": "a"}})", false, {}},
        {R"({"scenes": [{"prompt": 5}, {"prompt": null}, {}, "x", {"prompt": ["a"]}]})", true, {}},
        {R"({"scenes": [{"prompt": "  "}, {"prompt": " Mưa rơi "}, {"prompt": "Nắng"}]})",
         true,
         {"Mưa rơi", "Nắng"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(has_scenes(script(c.script)), c.has_scenes) << c.script;
        EXPECT_EQ(scene_prompts(script(c.script)), c.prompts) << c.script;
    }
}

// An empty title is treated like one of the wrong type: both fall back to "Phim".
TEST(FilmScript, TitleStyleAndCast) {
    EXPECT_EQ(film_title(script(R"({"title": 7})")), "Phim");
    EXPECT_EQ(film_title(script(R"({"title": ""})")), "Phim");
    EXPECT_EQ(film_title(script(R"({"title": "Mưa"})")), "Mưa");
    EXPECT_EQ(film_style(script(R"({"style": "3D"})"), "màu nước"), "3D");
    // The style is chosen in three steps: the script's own, then the second argument, then "điện
    // ảnh". Here the empty script style gives way to the argument; below, the number 1 and an
    // empty argument leave only the last.
    EXPECT_EQ(film_style(script(R"({"style": ""})"), "màu nước"), "màu nước");
    EXPECT_EQ(film_style(script(R"({"style": 1})"), ""), "điện ảnh");

    // Names trimmed; one of blanks only stays, for the character list to refuse it.
    const auto cast = cast_of(script(R"({"characters": [
        {"name": " Lan\t", "look": "tóc dài"}, {"name": "Minh"}, {"name": "", "look": "x"},
        {"name": 3, "look": "y"}, "Hà", {"name": " ", "look": "áo đỏ"}]})"));
    // Six entries go in and two come out. Minh has no look, one name is empty before any trimming,
    // 3 is not a string and "Hà" is not an object. ASSERT stops the test before the indexing below
    // could run past the end.
    ASSERT_EQ(cast.size(), 2u);
    EXPECT_EQ(cast[0].name, "Lan");
    EXPECT_EQ(cast[0].look, "tóc dài");
    EXPECT_EQ(cast[1].name, "");
    EXPECT_THAT(cast_of(script(R"({"characters": "Lan"})")), IsEmpty());
}

TEST(FilmScript, ProjectNameDesignPromptAndSceneNote) {
    const std::string title45(45, 'a');
    EXPECT_EQ(project_name(title45), "Phim - " + title45);
    // Each "đ" takes two bytes in UTF-8, so this title shows that the cut counts characters. The
    // prefix "Phim - " is 7 characters and 73 letters follow, 80 in all; the 45-letter title above
    // gives 52 and stays whole.
    std::string title100;
    for (int i = 0; i < 100; ++i)
        title100 += "đ";
    std::string first73;
    for (int i = 0; i < 73; ++i)
        first73 += "đ";
    EXPECT_EQ(project_name(title100), "Phim - " + first73);

    // The look already ends in a full stop, and the expected text has just one after "tóc dài":
    // the stop is not doubled.
    EXPECT_EQ(design_prompt("3D", {"Lan", "tóc dài."}),
              "Ảnh thiết kế nhân vật, phong cách: 3D. Lan: tóc dài. Toàn thân, đứng thẳng nhìn "
              "thẳng về phía trước, nét mặt tự nhiên, nền trắng trơn, ánh sáng studio mềm, rõ từng "
              "chi tiết, không chữ, không vật thể khác.");

    EXPECT_EQ(scene_prompt("Mưa", {}), "Mưa");
    // B has two pictures but is named once in the sentence, at the place of its first picture.
    const std::vector<db::RefItem> refs{
        {"/b1.png", "character", "B"}, {"/b2.png", "character", "B"}, {"/a.png", "character", "A"}};
    EXPECT_EQ(scene_prompt("B gặp A rồi B đi", refs),
              "B gặp A rồi B đi Ảnh đính kèm lần lượt là nhân vật: B, A — giữ đúng khuôn mặt, "
              "màu sắc và trang phục theo ảnh.");
}

class FilmCharacters : public test::StoreTest {
protected:
    // Each call writes a picture of its own, numbered by made_, because a character cannot be
    // created without at least one image.
    void save(const std::string& name) {
        const fs::path picture = install_ / (std::to_string(++made_) + ".png");
        test::write_file(picture, test::tiny_png());
        characters::create(name, {picture.string()});
    }
    int made_ = 0;
};

// The steps build on each other: each save takes one more name, which pushes the next answer
// further along, so their order matters.
TEST_F(FilmCharacters, ANameTakenInAnyCaseGetsTheTitleAndACounter) {
    EXPECT_EQ(_char_name("Lan", "Mưa"), "Lan");
    save("lan");
    EXPECT_EQ(_char_name("Lan", "Mưa"), "Lan (Mưa)");
    // Trimmed the way the character list trims a name it saves.
    EXPECT_EQ(_char_name("  Lan ", "Mưa"), "Lan (Mưa)");
    save("Lan (Mưa)");
    EXPECT_EQ(_char_name("Lan", "Mưa"), "Lan (Mưa) 2");
    // "MƯA" differs from "Mưa" in a Vietnamese letter too, so this comparison folds more than A to
    // Z. It is stricter than characters::create, which would accept the two spellings as different
    // names.
    save("LAN (MƯA) 2");
    EXPECT_EQ(_char_name("Lan", "Mưa"), "Lan (Mưa) 3");

    save("Đạt");
    EXPECT_EQ(_char_name("đạt", "Mưa"), "đạt (Mưa)");
    // Only the title's first 30 characters.
    const std::string long_title = "Một bộ phim rất dài về những ngày mưa ở Hà Nội";
    // The cut is made at exactly 30 characters, here inside the word "ngày"; the brackets are not
    // counted.
    EXPECT_EQ(_char_name("Đạt", long_title), "Đạt (Một bộ phim rất dài về những n)");
    EXPECT_EQ(_char_name(" ", "Mưa"), "");
}

TEST_F(FilmCharacters, APictureCountsOnlyInsideTheOutputFolder) {
    const fs::path root = install_ / "outputs";
    fs::create_directories(root / "P");
    test::write_file(root / "P" / "a.png", test::tiny_png());
    test::write_file(install_ / "outside.png", test::tiny_png());
    // The link's own path lies inside the output folder but its target does not, so only a check
    // on the resolved path can refuse it.
    fs::create_symlink(install_ / "outside.png", root / "P" / "link.png");
    struct Case {
        const char* outputs;
        bool inside;
    };
    const Case cases[] = {
        {R"(["P/a.png"])", true},         {R"([])", false},
        {R"("P/a.png")", false},          {R"([3])", false},
        {R"(["../outside.png"])", false}, {R"(["P/link.png"])", false},
    };
    for (const auto& c : cases) {
        const auto found = first_output(json::parse(c.outputs), root);
        EXPECT_EQ(found.has_value(), c.inside) << c.outputs;
    }
    // The result is the resolved path, hence the comparison with fs::canonical. The first entry
    // decides; the missing "x" after it does no harm.
    EXPECT_EQ(*first_output(json::parse(R"(["P/a.png", "x"])"), root),
              fs::canonical(root / "P" / "a.png"));
    // Joining a folder with an absolute path drops the folder, so an absolute entry would point
    // straight at the outside file.
    EXPECT_FALSE(
        first_output(json::parse(R"([")" + (install_ / "outside.png").string() + R"("])"), root));
}

}  // namespace
}  // namespace corvane::autofilm
