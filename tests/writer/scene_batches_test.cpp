/*
 * Checks how a film's scenes are split into batches, how replies are read into them, and which
 * scenes are still missing. film_batches divides the outline, read_scene_reply gathers what a
 * parsed reply holds into a SceneWritings, scenes_to_ask compares the two for a retry, and
 * fill_batch writes the result back into the outline. The batches refer to the outline's own
 * scenes, so the outline has to stay alive and keep its size while they are in use. The last tests
 * pin the titles, stage lines, refusals and log lines of the writing jobs.
 */
#include "writer/scene_batches.hpp"

#include "writer/film_texts.hpp"
#include "writer/job_texts.hpp"
#include "writer/reply_parser.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

namespace corvane::writer {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Scenes are numbered from 1 and have empty prompts, so scene n sits at index n - 1 and counts as
// missing until it is filled.
FilmOutline outline_of(std::int64_t n) {
    FilmOutline o;
    o.title = "Chiếc vòng bạc";
    for (std::int64_t i = 1; i <= n; ++i) {
        OutlineScene s;
        s.scene = i;
        s.summary = "Cảnh " + std::to_string(i);
        o.scenes.push_back(s);
    }
    return o;
}

std::vector<std::int64_t> numbers(std::span<const OutlineScene> scenes) {
    std::vector<std::int64_t> out;
    for (const auto& s : scenes)
        out.push_back(s.scene);
    return out;
}

// Batches are not evened out: 13 scenes give 6, 6 and 1, so the last request may be for a single
// scene.
TEST(SceneBatches, RunsOfSixWithTheRestLast) {
    for (const auto& [n, sizes] : std::vector<std::pair<std::int64_t, std::vector<std::size_t>>>{
             {4, {4}}, {6, {6}}, {12, {6, 6}}, {13, {6, 6, 1}}, {40, {6, 6, 6, 6, 6, 6, 4}}}) {
        FilmOutline o = outline_of(n);
        std::vector<std::size_t> got;
        for (const auto& batch : film_batches(o))
            got.push_back(batch.size());
        EXPECT_EQ(got, sizes) << n;
    }
    FilmOutline o = outline_of(13);
    const auto batches = film_batches(o);
    EXPECT_THAT(numbers(batches[1]), ElementsAre(7, 8, 9, 10, 11, 12));
    EXPECT_THAT(numbers(batches[2]), ElementsAre(13));
}

// Fractions are cut toward zero, so 8.9 gives 8 and -8.9 gives -8, but only for JSON numbers: the
// string "8.0" is refused. Strings may have whitespace around them, the no-break space included,
// and one sign. A value beyond int64 gives no number instead of the nearest limit.
TEST(SceneBatches, SceneNumbers) {
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases{
        {"8", 8},
        {"\"8\"", 8},
        {"\" 8 \"", 8},
        {"\"\\u00a08\\n\"", 8},
        {"\"+8\"", 8},
        {"\"-8\"", -8},
        {"8.9", 8},
        {"-8.9", -8},
        {"\"8a\"", std::nullopt},
        {"\"8.0\"", std::nullopt},
        {"\"+-8\"", std::nullopt},
        {"\"\"", std::nullopt},
        {"\"99999999999999999999\"", std::nullopt},
        {"\"-9223372036854775808\"", INT64_MIN},
        {"18446744073709551615", std::nullopt},
        {"1e300", std::nullopt},
        {"null", std::nullopt},
        {"true", std::nullopt},
        {"[8]", std::nullopt},
    };
    for (const auto& [json, want] : cases) {
        const boost::json::value v = boost::json::parse(json);
        EXPECT_EQ(scene_number(&v), want) << json;
    }
    EXPECT_EQ(scene_number(nullptr), std::nullopt);
}

TEST(SceneBatches, RetryAsksOnlyForWhatIsMissingAndLaterEntriesWin) {
    FilmOutline o = outline_of(12);
    const auto batch = film_batches(o)[1];
    SceneWritings got;
    // Of this reply, 7, 8, 10 and 12 are usable: "8" is read as 8 and 10.9 as 10. "8a", null, a
    // missing number and an entry that is no object are skipped, and a blank prompt leaves 11
    // missing.
    read_scene_reply(parse_reply(R"(```json
{"scenes": [
  {"scene": 7, "camera": "cận", "dialogue": "Mun: \"Đây rồi\"", "prompt": "P7"},
  {"scene": "8", "prompt": "P8"},
  {"scene": "8a", "prompt": "X"},
  {"scene": 10.9, "camera": "toàn\ncảnh", "prompt": "P10"},
  {"scene": 11, "prompt": "   "},
  {"scene": 12, "prompt": "P12"},
  {"scene": 3, "prompt": "ngoài lô"},
  {"prompt": "không số"},
  {"scene": null, "prompt": "số null"},
  "không phải đối tượng",
  {"scene": 7, "camera": "trung", "prompt": "P7 sau"}
]}
```)"),
                     got);
    const auto asked = scenes_to_ask(batch, got);
    EXPECT_THAT(numbers(asked), ElementsAre(9, 11));
    FilmIn f;
    EXPECT_THAT(build_film_batch(f, o, asked), HasSubstr("cho các cảnh: 9, 11.\n"));

    // Scene 8 was not asked for again, yet its new prompt replaces the old one, as any later entry
    // does.
    read_scene_reply(parse_reply(R"({"scenes": [{"scene": 9, "prompt": "P9"},
                                                {"scene": 8, "prompt": "P8 lần hai"}]})"),
                     got);
    EXPECT_THAT(numbers(scenes_to_ask(batch, got)), ElementsAre(11));
    // Only the scenes of this batch are written, so the entry for scene 3 leaves the outline's
    // third prompt empty.
    fill_batch(batch, got);

    std::vector<std::string> prompts;
    for (const auto& s : o.scenes)
        prompts.push_back(s.prompt);
    EXPECT_THAT(prompts, ElementsAre("", "", "", "", "", "", "P7 sau", "P8 lần hai", "P9", "P10",
                                     "", "P12"));
    EXPECT_EQ(o.scenes[6].camera, "trung");
    // A later entry replaces the earlier one whole. The second entry for scene 7 has no dialogue,
    // so the dialogue of the first is not kept.
    EXPECT_EQ(o.scenes[6].dialogue, "");
    EXPECT_EQ(o.scenes[9].camera, "toàn cảnh");
    // This looks at the whole outline, so the first batch, never asked for here, is reported along
    // with scene 11.
    EXPECT_THAT(scenes_without_prompt(o), ElementsAre(1, 2, 3, 4, 5, 6, 11));
    EXPECT_EQ(missing_prompts_warning(o),
              "Muse chưa viết prompt cho cảnh 1, 2, 3, 4, 5, 6, 11 — sửa tay hoặc viết lại");
}

// Scenes must be an array. A single object is not taken as a list of one, and null does not make
// the reader turn to "prompts".
TEST(SceneBatches, UnreadableRepliesAddNothing) {
    SceneWritings got;
    read_scene_reply(std::nullopt, got);
    read_scene_reply(parse_reply(R"({"scenes": {"scene": 1, "prompt": "P"}})"), got);
    read_scene_reply(parse_reply(R"({"scenes": null, "prompts": [{"scene": 1, "prompt": "P"}]})"),
                     got);
    EXPECT_TRUE(got.empty());
}

TEST(SceneBatches, FilledOutlineHasNoWarning) {
    FilmOutline o = outline_of(4);
    SceneWritings got;
    for (std::int64_t i = 1; i <= 4; ++i)
        got[i] = {"", "", "P" + std::to_string(i)};
    for (const auto& batch : film_batches(o))
        fill_batch(batch, got);
    EXPECT_EQ(missing_prompts_warning(o), "");
}

TEST(JobTexts, FilmTexts) {
    // The idea is trimmed first and then cut after 60 characters, even in the middle of a word.
    EXPECT_EQ(outline_title("  Một chú mèo đen đi tìm chiếc vòng bạc mà bà chủ đánh rơi ở chợ "
                            "sáng hôm qua, gặp nhiều bạn mới  "),
              "[Phim] dàn ý — Một chú mèo đen đi tìm chiếc vòng bạc mà bà chủ đánh rơi ở c");
    EXPECT_EQ(outline_refusal("không đọc được JSON"),
              "Muse trả dàn ý không đúng định dạng (không đọc được JSON) — bấm viết lại");
    EXPECT_EQ(batch_stage(7, 12, 2, 2), "Đang viết prompt cảnh 7–12 (lô 2/2)…");
    EXPECT_EQ(batch_title("Chiếc vòng bạc", 7, 12), "[Phim] Chiếc vòng bạc — cảnh 7–12");
    // The cut counts characters, not bytes: 50 ASCII letters leave room for ten of the accented
    // ones.
    EXPECT_EQ(batch_title(std::string(30, 'a') + std::string(20, 'x') + "ạạạạạạạạạạạạ", 1, 6),
              "[Phim] " + std::string(30, 'a') + std::string(20, 'x') + "ạạạạạạạạạạ — cảnh 1–6");
    EXPECT_EQ(film_done_log(outline_of(13)),
              "[Viết phim] ✅ Xong kịch bản: Chiếc vòng bạc (13 cảnh)");
}

TEST(JobTexts, GenerateTexts) {
    EXPECT_EQ(generate_refusal("không có prompt", "abcdef123456"),
              "Muse trả lời không đúng định dạng (không có prompt). Bấm viết lại, hoặc mở hội "
              "thoại abcdef12 trong All Media để xem.");
    EXPECT_EQ(generate_done_log(PromptList{{{"", "a"}, {"", "b"}, {"", "c"}}}),
              "[Viết kịch bản] ✅ Xong: 3 prompt");
    ShortScript script;
    script.scenes.push_back({1, "", "", "", "P"});
    // A script is logged by its title. Without one the line falls back to the number of prompts,
    // which is 0 even though the script has a scene.
    EXPECT_EQ(generate_done_log(script), "[Viết kịch bản] ✅ Xong: 0 prompt");
    script.title = "Bánh mì";
    EXPECT_EQ(generate_done_log(script), "[Viết kịch bản] ✅ Xong: Bánh mì");
}

}  // namespace
}  // namespace corvane::writer
