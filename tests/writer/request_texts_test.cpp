/*
 * Pins down the Vietnamese request text that build_request makes from a WriteIn. The chosen
 * character names first go through _char_rule, and the rule line it returns is handed to
 * build_request, which puts it among the rules of the text. Whole texts are compared with golden
 * files, and the smaller tests each hold one choice: the count, the sound clause, the ratio label,
 * raw values and the character line. Most tests pass the saved characters and the rule in by hand,
 * while the last one uses the shorter overloads, which read the store and so need its fixture.
 */
#include "writer/request_texts.hpp"

#include "characters/characters.hpp"
#include "golden.hpp"
#include "support/store_fixture.hpp"
#include "writer/text_pieces.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane::writer {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A minimal prompts request: whatever is not named here keeps the default of WriteIn, so a test
// changes only the field it is about.
WriteIn prompts_in(std::string kind) {
    return {.mode = "prompts", .idea = {"Mèo ngủ trên sofa"}, .kind = std::move(kind)};
}

struct GoldenCase {
    // Fields left out of an initializer keep their defaults; the third golden case has no mode and
    // still yields a script.
    WriteIn in;
    std::vector<std::string> characters;  // matched against test::saved_characters()
    std::string file;
};

TEST(RequestTexts, MatchGoldens) {
    const std::vector<GoldenCase> cases{
        {{.mode = "prompts",
          .idea = {"  Cà phê sữa đá buổi sáng  "},
          .genre = "Quảng cáo",
          .kind = "video",
          .count = 0,
          .extra = "Nhấn mạnh\nlớp bọt  "},
         {"Minh", "Lan", "Tuấn"},
         "prompts_video.txt"},
        {{.mode = "prompts",
          .idea = {"Mèo ngủ trên sofa"},
          .genre = "   ",
          .kind = "image",
          .count = 40,
          .ratio = "4:3"},
         {},
         "prompts_image.txt"},
        {{.idea = {"Bán bánh mì"},
          .genre = "  Hài  ",
          .platform = "",
          .kind = "image",
          .count = -3,
          .ratio = "21:9",
          .style = "Hoạt hình 3D"},
         {},
         "script_dialogue.txt"},
        // Not exactly "script": still a script, with no sound clause for images.
        {{.mode = "prompt",
          .idea = {"Sáng tạo đồ handmade"},
          .platform = " YouTube Shorts",
          .kind = "image",
          .count = 7,
          .ratio = "16:9",
          .dialogue = false,
          .extra = "Không nhạc buồn"},
         {"Hà"},
         "script_silent.txt"},
    };
    for (const auto& c : cases) {
        // The rule is worked out from the fixed list of test characters, so the goldens do not
        // depend on a store.
        const std::string rule = _char_rule(c.characters, test::saved_characters());
        test::expect_golden(build_request(c.in, rule), c.file);
    }
}

// Zero does not go to the nearest bound: it stands for the default of 5, while -3 goes up to 1 and
// 40 comes down to 12. The two INT64 limits show that the clamping does not overflow.
TEST(RequestTexts, CountIsHeldWithinOneToTwelve) {
    for (const auto& [count, n] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {0, 5}, {1, 1}, {12, 12}, {40, 12}, {-3, 1}, {INT64_MIN, 1}, {INT64_MAX, 12}}) {
        EXPECT_EQ(prompt_count(count), n) << count;
    }
    // The same limits must reach the text in both modes: 0 is written as 5 prompts, and 40 as 12
    // scenes.
    WriteIn in = prompts_in("image");
    in.count = 0;
    EXPECT_THAT(build_request(in, ""), HasSubstr("\nHãy viết 5 prompt KHÁC NHAU"));
    in.mode = "script";
    in.count = 40;
    EXPECT_THAT(build_request(in, ""), HasSubstr("\nHãy viết kịch bản 12 cảnh,"));
}

// Only the exact mode "script" brings the clause for images. With other modes the kind decides,
// and it is compared with case, so "Video" gets no clause.
TEST(RequestTexts, SoundClauseFollowsKindAndMode) {
    const std::string sound = ", âm thanh nền; lời thoại (nếu có) ghi dạng:";
    struct Case {
        std::string mode, kind;
        bool sound;
    };
    for (const auto& c : std::vector<Case>{{"prompts", "image", false},
                                           {"prompts", "video", true},
                                           {"prompts", "Video", false},
                                           {"script", "image", true},
                                           {"prompt", "image", false},
                                           {"prompt", "video", true}}) {
        WriteIn in;
        in.mode = c.mode;
        in.kind = c.kind;
        in.idea = {"x"};
        const std::string text = build_request(in, "");
        EXPECT_EQ(text.find(sound) != std::string::npos, c.sound) << c.mode << "/" << c.kind;
    }
}

// A ratio without a known orientation is returned as it came, the empty one included.
TEST(RequestTexts, RatioLabels) {
    for (const auto& [ratio, label] :
         std::vector<std::pair<std::string, std::string>>{{"9:16", "9:16 dọc"},
                                                          {"16:9", "16:9 ngang"},
                                                          {"1:1", "1:1 vuông"},
                                                          {"4:3", "4:3"},
                                                          {"3:4", "3:4 dọc"},
                                                          {"21:9", "21:9"},
                                                          {"", ""}}) {
        EXPECT_EQ(ratio_label(ratio), label) << ratio;
    }
}

TEST(RequestTexts, ValuesGoInUnnormalised) {
    WriteIn in = prompts_in("image");
    in.idea = {"Ca\u0300 phe\u0302"};  // decomposed accents stay decomposed
    // A style of nothing but whitespace counts as not given, so its whole line is left out.
    in.style = "\t";
    const std::string text = build_request(in, "");
    EXPECT_THAT(text, HasSubstr("\nÝ tưởng / sản phẩm: Ca\u0300 phe\u0302\n\n"));
    EXPECT_THAT(text, Not(HasSubstr("Phong cách hình ảnh: ")));
}

// An unmatched name is dropped without an error, and when no name matches the rule is empty, so
// the request gains no stray bullet.
TEST(RequestTexts, CharacterRule) {
    const auto saved = test::saved_characters();
    EXPECT_EQ(_char_rule({}, saved), "");
    EXPECT_EQ(_char_rule({"lan", "Tuấn"}, saved), "");  // names match exactly
    EXPECT_EQ(_char_rule({"Minh"}, saved),
              "\n- Nhân vật có sẵn (app sẽ tự gửi kèm ảnh khi prompt nhắc ĐÚNG TÊN): \"Minh\". "
              "Khi nhân vật này xuất hiện, viết đúng tên đó trong prompt (vd: \"Lan mặc áo dài "
              "trắng…\"), không đổi tên.");
    // The braces of a name are never taken for a placeholder of the rules block.
    WriteIn in = prompts_in("image");
    const std::string text = build_request(in, "\n- {sound}{chars}");
    EXPECT_THAT(text, HasSubstr("giữ nhất quán.\n- {sound}{chars}\n- Không dùng logo"));
}

class SavedCharacterRule : public corvane::test::StoreTest {};

// The names are picked as Minh, Lan but come out as Lan, Minh: the order of creation decides, not
// the order of picking. A description follows its name in brackets, and Minh, saved without one,
// gets none.
TEST_F(SavedCharacterRule, ReadsTheSavedCharactersOldestFirst) {
    const corvane::test::TempDir images;
    corvane::test::write_file(images / "a.png", "png");
    characters::create("Lan", {(images / "a.png").string()}, "cô gái tóc dài");
    characters::create("Minh", {(images / "a.png").string()});
    EXPECT_EQ(_char_rule({"Minh", "Lan"}),
              "\n- Nhân vật có sẵn (app sẽ tự gửi kèm ảnh khi prompt nhắc ĐÚNG TÊN): \"Lan\" (cô "
              "gái tóc dài), \"Minh\". Khi nhân vật này xuất hiện, viết đúng tên đó trong prompt "
              "(vd: \"Lan mặc áo dài trắng…\"), không đổi tên.");
    WriteIn in = prompts_in("image");
    // Without a rule argument, build_request works the rule out itself from the names in the
    // request.
    in.characters = {"Lan"};
    EXPECT_THAT(build_request(in), HasSubstr(": \"Lan\" (cô gái tóc dài). Khi nhân vật"));
}

}  // namespace
}  // namespace corvane::writer
