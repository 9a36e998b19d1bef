/*
 * Checks how loosely shaped JSON from a model is turned into typed prompts, scripts and outlines.
 * Each test parses a reply, passes it through normalize or _norm_outline, and compares either the
 * result's compact JSON or the message of the FormatError. Unusable entries are dropped one by
 * one; a reply is refused when too little is left. A missing object, as opposed to an empty one,
 * has its own message.
 */
#include "writer/normalize.hpp"

#include "util/json_text.hpp"
#include "writer/values.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

namespace corvane::writer {
namespace {

using ::testing::ElementsAre;

// Malformed text or a value that is no object throws here, which points at the test's own input
// rather than at the code under test.
boost::json::object obj(std::string_view json) {
    return boost::json::parse(json).as_object();
}

// The objects keep their insertion order, so comparing this text also checks the order of the
// keys.
std::string compact(const boost::json::object& o) {
    return util::json_text(o, util::kJsonCompact);
}

// Gives the refusal's message, or "(accepted)" when the call returns, so both outcomes can be
// compared as text. Exceptions of other types pass through and fail the test.
std::string format_error(const std::function<void()>& call) {
    try {
        call();
    } catch (const FormatError& e) {
        return e.what();
    }
    return "(accepted)";
}

// Null, false, zero and empty values become the empty string. Other scalars are written out, the
// largest 64-bit unsigned number without losing digits. In strings, runs of white space become one
// blank and the ends are trimmed; this covers U+3000 and U+0085, but U+200B is no white space and
// stays. Lists and objects become JSON text.
TEST(OneLine, Table) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"null", ""},
        {"false", ""},
        {"0", ""},
        {"0.0", ""},
        {"-0.0", ""},
        {"\"\"", ""},
        {"[]", ""},
        {"{}", ""},
        {"12", "12"},
        {"-3", "-3"},
        {"18446744073709551615", "18446744073709551615"},
        {"8.5", "8.5"},
        {"1e16", "1e+16"},
        {"true", "true"},
        {R"("  a \n\t b\u3000c\u0085d\u200b ")", "a b c d\u200b"},
        {R"("\u00a0\u2028")", ""},
        {R"(["a", 1])", R"(["a", 1])"},
        {R"({"k": "v"})", R"({"k": "v"})"},
    };
    for (const auto& [json, want] : cases) {
        const boost::json::value v = boost::json::parse(json);
        EXPECT_EQ(_one_line(&v), want) << json;
    }
    // A null pointer stands for a missing key and reads like an empty value.
    EXPECT_EQ(_one_line(nullptr), "");
}

// Of five entries three remain: the one with a blank prompt and the bare string are dropped. A
// missing title is accepted as empty, and the number 7 is taken as the text 7.
TEST(NormalizePrompts, KeepsEntriesWithAPromptInReplyOrder) {
    const auto r = normalize(obj(R"({"prompts": [
        {"title": "Sáng\nsớm", "prompt": "  Một ly cà phê\n\ttrên bàn  "},
        {"title": "Trống", "prompt": "   "},
        "chữ",
        {"prompt": "Không tên"},
        {"title": "Số", "prompt": 7}
    ]})"),
                             "prompts");
    ASSERT_TRUE(std::holds_alternative<PromptList>(r));
    EXPECT_EQ(compact(std::get<PromptList>(r).to_json()),
              R"({"prompts":[{"title":"Sáng sớm","prompt":"Một ly cà phê trên bàn"},)"
              R"({"title":"","prompt":"Không tên"},{"title":"Số","prompt":"7"}]})");
}

TEST(NormalizePrompts, NoUsablePromptIsRefused) {
    // Four ways to have nothing usable: blank or missing prompts, an empty list, a string instead
    // of the list, and no key at all.
    for (const char* reply : {R"({"prompts": [{"title": "a", "prompt": " "}, {"title": "b"}]})",
                              R"({"prompts": []})", R"({"prompts": "một prompt"})", R"({})"}) {
        EXPECT_EQ(format_error([&] { normalize(obj(reply), "prompts"); }), "không có prompt")
            << reply;
    }
    // No object at all means that the reply could not be parsed, which is reported differently
    // from a parsed reply without content.
    EXPECT_EQ(format_error([] { normalize(std::nullopt, "prompts"); }), "không đọc được JSON");
}

// A scene keeps the number it came with, even as text or a fraction. A missing number or a numeric
// 0 is replaced by the position in the reply, counted with the dropped scenes: the third entry
// becomes 3 although the second has no prompt. The string "0" is text and stays.
TEST(NormalizeScript, ScenesKeepTheirOwnNumberOrTheirPosition) {
    const auto r = normalize(obj(R"({
        "title": "Bánh\nmì", "hook": "  Ngon!  ",
        "scenes": [
            {"scene": "1a", "visual": "Lò bánh", "camera": "cận", "dialogue": "", "prompt": "P1"},
            {"visual": "chỉ có hình"},
            {"scene": 0, "prompt": "P3"},
            {"scene": "0", "prompt": "P4"},
            {"scene": 2.5, "prompt": "P5"}
        ],
        "caption": "  Dòng 1\nDòng 2  \n",
        "hashtags": [" #banh mi ", "", null, "tag"]
    })"),
                             "script");
    ASSERT_TRUE(std::holds_alternative<ShortScript>(r));
    // The caption is trimmed at its ends but keeps its inner line break, unlike the title, which
    // becomes one line. The blank and null hashtags are gone.
    EXPECT_EQ(compact(std::get<ShortScript>(r).to_json()),
              R"({"title":"Bánh mì","hook":"Ngon!","scenes":[)"
              R"({"scene":"1a","visual":"Lò bánh","camera":"cận","dialogue":"","prompt":"P1"},)"
              R"({"scene":3,"visual":"","camera":"","dialogue":"","prompt":"P3"},)"
              R"({"scene":"0","visual":"","camera":"","dialogue":"","prompt":"P4"},)"
              R"({"scene":2.5,"visual":"","camera":"","dialogue":"","prompt":"P5"}],)"
              R"("caption":"Dòng 1\nDòng 2","hashtags":["#banh mi","tag"]})");
}

// The mode here is "prompt", without the s, and is treated as a script. Hashtags given as a string
// are no list and give none.
TEST(NormalizeScript, AnyOtherModeIsAScript) {
    const auto r = normalize(obj(R"({"scenes": [{"prompt": "P"}], "hashtags": "#một"})"), "prompt");
    ASSERT_TRUE(std::holds_alternative<ShortScript>(r));
    const auto& s = std::get<ShortScript>(r);
    EXPECT_EQ(s.title, "");
    EXPECT_EQ(s.caption, "");
    EXPECT_TRUE(s.hashtags.empty());
    EXPECT_EQ(s.scenes.at(0).scene, 1);
    // A scene needs a prompt; a visual alone does not count, so this script has no scenes left.
    EXPECT_EQ(format_error([] { normalize(obj(R"({"scenes": [{"visual": "v"}]})"), "script"); }),
              "không có cảnh nào");
}

// Builds a reply in which each good scene is followed by a blank one, both with misleading
// numbers. The argument must be at least 1, because the last comma is removed without checking for
// an empty string.
std::string outline_reply(int usable_scenes) {
    std::string scenes;
    for (int i = 1; i <= usable_scenes; ++i) {
        scenes += R"({"scene": 9, "summary": "Cảnh )" + std::to_string(i) + R"("},)";
        scenes += R"({"scene": 10, "summary": "  "},)";  // dropped, leaves no gap
    }
    scenes.pop_back();
    return R"({"title": "Phim", "scenes": [)" + scenes + "]}";
}

// Half is rounded down: 5 scenes need 2 and 13 need 6. Only scenes with a summary count, so for 12
// asked scenes five good ones are refused and six are enough.
TEST(NormalizeOutline, NeedsHalfTheScenes) {
    for (const auto& [n, least] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {4, 2}, {5, 2}, {6, 3}, {7, 3}, {12, 6}, {13, 6}, {40, 20}}) {
        EXPECT_EQ(min_outline_scenes(n), least) << n;
    }
    EXPECT_EQ(format_error([] { _norm_outline(obj(outline_reply(5)), 12); }),
              "dàn ý chỉ có 5 cảnh");
    EXPECT_EQ(_norm_outline(obj(outline_reply(6)), 12).scenes.size(), 6u);
    // More scenes than asked for are kept, 15 here instead of 12.
    const FilmOutline o = _norm_outline(obj(outline_reply(15)), 12);
    ASSERT_EQ(o.scenes.size(), 15u);
    // The numbers 9 and 10 from the reply are ignored: outline scenes are counted anew from 1
    // after the blank ones are dropped, so there are no gaps. This differs from a script, which
    // keeps its own numbers.
    for (std::size_t i = 0; i < o.scenes.size(); ++i) {
        EXPECT_EQ(o.scenes[i].scene, static_cast<std::int64_t>(i) + 1);
        EXPECT_EQ(o.scenes[i].summary, "Cảnh " + std::to_string(i + 1));
    }
    EXPECT_EQ(format_error([] { _norm_outline(std::nullopt, 12); }), "không đọc được JSON");
    EXPECT_EQ(format_error([] { _norm_outline(obj("{}"), 4); }), "dàn ý chỉ có 0 cảnh");
}

// One reply with a flaw in nearly every part. Characters and locations without a name are dropped,
// and so is a location given as a bare string. Unknown keys such as extra do not survive, and
// neither do camera and prompt, which an outline scene leaves empty.
TEST(NormalizeOutline, CleansEveryPart) {
    const FilmOutline o = _norm_outline(obj(R"({
        "title": "Chiếc\nvòng", "logline": "L", "question": "Q?", "theme": "T",
        "ending_line": "E", "style": " S ", "extra": "bỏ qua",
        "characters": [
            {"name": "Mun", "role": "thám tử", "want": "w", "need": "n", "flaw": "f",
             "look": "mèo  đen", "voice": "trầm"},
            {"role": "không tên"},
            {"name": "  ", "look": "trống"},
            {"name": "Bà Tư", "look": "tóc bạc"}
        ],
        "locations": [{"name": "Chợ", "look": "đông"}, {"look": "không tên"}, "Bến"],
        "scenes": [
            {"scene": 1, "act": 2, "beat": "b", "location": "Chợ", "characters": "Mun",
             "turn": "NHƯNG…", "summary": "Một", "camera": "bỏ", "prompt": "bỏ"},
            {"act": "2", "characters": ["Mun", null, " Bà  Tư "], "summary": "Hai"},
            {"act": 0, "characters": null, "summary": "Ba"},
            {"characters": {"a": 1}, "summary": "Bốn"}
        ]
    })"),
                                        4);
    // Act keeps its type, so 2 stays a number and "2" a string, while 0 becomes empty. A single
    // name is wrapped in a list, null as the whole value gives an empty list, but null inside a
    // list leaves an empty name in its place. An object is kept as one name holding its JSON text.
    EXPECT_EQ(compact(o.to_json()),
              R"({"title":"Chiếc vòng","logline":"L","question":"Q?","theme":"T",)"
              R"("ending_line":"E","style":"S","characters":[)"
              R"({"name":"Mun","role":"thám tử","want":"w","need":"n","flaw":"f",)"
              R"("look":"mèo đen","voice":"trầm"},)"
              R"({"name":"Bà Tư","role":"","want":"","need":"","flaw":"","look":"tóc bạc",)"
              R"("voice":""}],"locations":[{"name":"Chợ","look":"đông"}],"scenes":[)"
              R"({"scene":1,"act":2,"beat":"b","location":"Chợ","characters":["Mun"],)"
              R"("turn":"NHƯNG…","summary":"Một","camera":"","dialogue":"","prompt":""},)"
              R"({"scene":2,"act":"2","beat":"","location":"","characters":["Mun","","Bà Tư"],)"
              R"("turn":"","summary":"Hai","camera":"","dialogue":"","prompt":""},)"
              R"({"scene":3,"act":"","beat":"","location":"","characters":[],)"
              R"("turn":"","summary":"Ba","camera":"","dialogue":"","prompt":""},)"
              R"({"scene":4,"act":"","beat":"","location":"","characters":["{\"a\": 1}"],)"
              R"("turn":"","summary":"Bốn","camera":"","dialogue":"","prompt":""}]})");
}

}  // namespace
}  // namespace corvane::writer
