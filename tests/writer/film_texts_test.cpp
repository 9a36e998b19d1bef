/*
 * Checks the texts that ask a model to write a film: first an outline, then prompts for batches of
 * its scenes. The numbers behind them, which are the scene count, the beat positions and the
 * length, are tested alone as tables. Whole texts are compared with golden files, while single
 * phrases are searched where one rule matters. The batch tests with dialogue share one eight-scene
 * outline and ask for parts of it.
 */
#include "writer/film_texts.hpp"

#include "golden.hpp"
#include "writer/request_texts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane::writer {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Zero stands for no choice and gives 12, whereas other values out of range move to the nearest
// bound: -5 and 2 become 4, 100 becomes 40.
TEST(FilmTexts, SceneCountIsHeldWithinFourToForty) {
    for (const auto& [count, n] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {0, 12}, {2, 4}, {3, 4}, {4, 4}, {13, 13}, {40, 40}, {100, 40}, {-5, 4}}) {
        EXPECT_EQ(film_scene_count(count), n) << count;
    }
}

// Seven beats are spread over n scenes. The first falls on scene 1, the last on scene n, and the
// order never goes back. Short films put several beats on one scene: with 4 scenes the first two
// share scene 1.
TEST(FilmTexts, BeatScenes) {
    const std::vector<std::pair<std::int64_t, std::array<std::int64_t, 7>>> table{
        {4, {1, 1, 2, 3, 3, 4, 4}},       {6, {1, 1, 2, 3, 5, 5, 6}},
        {10, {1, 2, 3, 5, 8, 9, 10}},     {11, {1, 2, 3, 6, 9, 9, 11}},
        {12, {1, 2, 4, 7, 9, 10, 12}},    {16, {1, 3, 5, 9, 12, 14, 16}},
        {40, {1, 5, 11, 21, 30, 34, 40}},
    };
    for (const auto& [n, scenes] : table) {
        EXPECT_THAT(beat_scenes(n), ElementsAreArray(scenes)) << n;
    }
}

TEST(FilmTexts, BeatGuideNamesEveryBeatEvenOnTheSameScene) {
    EXPECT_EQ(_beats(4),
              "cảnh 1: Mở đầu — câu hỏi kịch tính hiện ngay bằng hình ảnh; cảnh 1: Biến cố khởi "
              "đầu; cảnh 2: Quyết định bước vào cuộc; cảnh 3: Điểm giữa — thắng giả hoặc thua giả, "
              "đổi hướng; cảnh 3: Mất tất cả — điểm thấp nhất; cảnh 4: Cao trào; cảnh 4: Kết — "
              "trạng thái mới, câu kết đắt");
}

// The table fits nine seconds a scene. Fifteen scenes make 2.25 minutes, exactly halfway, and go
// to the even 2.2; five make 0.75 and go to 0.8. Seven make 1.05, which as a double lies just
// above the half, so it becomes 1.1.
TEST(FilmTexts, LengthHasOneDecimalRoundedHalfToEven) {
    const std::vector<std::string> lengths{
        "0.6", "0.8", "0.9", "1.1", "1.2", "1.4", "1.5", "1.6", "1.8", "1.9", "2.1", "2.2", "2.4",
        "2.5", "2.7", "2.9", "3.0", "3.1", "3.3", "3.5", "3.6", "3.8", "3.9", "4.0", "4.2", "4.3",
        "4.5", "4.7", "4.8", "5.0", "5.1", "5.2", "5.4", "5.5", "5.7", "5.8", "6.0"};
    for (std::int64_t n = 4; n <= 40; ++n) {
        EXPECT_EQ(film_length(n), lengths[static_cast<std::size_t>(n - 4)]) << n;
    }
}

TEST(FilmTexts, OutlinesMatchGoldens) {
    // A count of 0 must give the twelve-scene text, and the blanks around idea and genre test the
    // trimming.
    const FilmIn detective{.idea = {" Thám tử mèo tìm chiếc vòng bị mất "},
                           .genre = " Trinh thám ",
                           .count = 0,
                           .style = "Phim hoạt hình màu nước",
                           .extra = "Kết có hậu"};
    test::expect_golden(
        build_film_outline(detective, _char_rule({"Lan", "Hà"}, test::saved_characters())),
        "outline_12.txt");
    // A count of 3 is raised to 4. The empty second argument below means no character rule.
    const FilmIn seed{.idea = {"Hạt giống nảy mầm"}, .count = 3, .ratio = "1:1", .dialogue = false};
    test::expect_golden(build_film_outline(seed, ""), "outline_4_silent.txt");
}

// The count appears in the clip total, the last beat and the sample's size. All three must use the
// limited 40, not the 100 that was asked for, or the request would contradict itself.
TEST(FilmTexts, OutlineUsesOneSceneCountThroughout) {
    FilmIn f;
    f.idea = {"x"};
    f.count = 100;
    const std::string text = build_film_outline(f, "");
    EXPECT_THAT(text, HasSubstr("thành 40 clip, mỗi clip 8–10 giây (tổng ~6.0 phút)"));
    EXPECT_THAT(text, HasSubstr("cảnh 40: Kết"));
    EXPECT_THAT(text, HasSubstr("đúng mẫu (đủ 40 cảnh):\n"));
    f.count = 20;
    EXPECT_THAT(build_film_outline(f, ""), HasSubstr("(tổng ~3.0 phút)"));
}

// Odd scenes play at the river and even ones at the market. The second character has no voice, so
// the batch text must cope with that gap.
FilmOutline sample_outline() {
    FilmOutline o;
    o.title = "Chiếc vòng bạc";
    o.logline = "Thám tử mèo lần theo dấu vết chiếc vòng.";
    o.style = "Màu nước ấm, ánh sáng chiều.";
    o.characters = {{"Mun", "", "", "", "", "mèo đen, mắt vàng, đeo nơ đỏ", "trầm, chậm rãi"},
                    {"Bà Tư", "", "", "", "", "bà cụ 70 tuổi, tóc bạc búi cao, áo bà ba nâu", ""}};
    o.locations = {{"Chợ sáng", "chợ quê đông đúc, mái tôn"},
                   {"Bờ sông", "bến nước có cây đa lớn"}};
    for (std::int64_t i = 1; i <= 8; ++i) {
        OutlineScene s;
        s.scene = i;
        s.location = i % 2 == 0 ? "Chợ sáng" : "Bờ sông";
        s.summary = "Cảnh " + std::to_string(i) + ": Mun tìm manh mối.";
        o.scenes.push_back(s);
    }
    return o;
}

TEST(FilmTexts, SceneBatchWithDialogueMatchesGolden) {
    FilmIn f;
    f.ratio = "9:16";
    const FilmOutline o = sample_outline();
    // The span skips six of the eight scenes, so prompts are asked for scenes 7 and 8, while the
    // outline is passed whole.
    test::expect_golden(build_film_batch(f, o, std::span(o.scenes).subspan(6)),
                        "batch_dialogue.txt");
}

// The outline has no title, style, characters or locations, and its first scene has no place.
TEST(FilmTexts, SilentSceneBatchWithEmptySheetsMatchesGolden) {
    FilmIn f;
    f.ratio = "3:4";
    f.dialogue = false;
    FilmOutline o;
    o.scenes.resize(2);
    o.scenes[0].scene = 1;
    o.scenes[0].summary = "Một hạt giống.";
    o.scenes[1].scene = 2;
    o.scenes[1].location = "Vườn";
    o.scenes[1].summary = "Mầm xanh.";
    test::expect_golden(build_film_batch(f, o, o.scenes), "batch_silent_empty.txt");
}

TEST(FilmTexts, SceneBatchAsksOnlyTheGivenScenes) {
    FilmIn f;
    const FilmOutline o = sample_outline();
    // Indexes 2 and 5 are scenes 3 and 6: the asked scenes need not be neighbours. Scene 8 still
    // appears in the text, because the whole outline is given as context.
    const std::vector<OutlineScene> asked{o.scenes[2], o.scenes[5]};
    const std::string text = build_film_batch(f, o, asked);
    EXPECT_THAT(text, HasSubstr("\n\nHãy viết prompt cho các cảnh: 3, 6.\nQUY TẮC PROMPT:\n"));
    EXPECT_THAT(text, HasSubstr("\n8. [Chợ sáng] Cảnh 8: Mun tìm manh mối.\n"));
    EXPECT_THAT(text, HasSubstr(" Tỷ lệ 16:9 ngang.\n"));
}

}  // namespace
}  // namespace corvane::writer
