/*
 * Checks how a JSON object is found in a chat reply that may carry prose, code fences and small
 * mistakes. reply_text first joins the text events of a conversation, then parse_reply looks for a
 * fenced block or the outermost braces and gives an object or nothing. A table covers the single
 * rules, and the helper steps are tested alone. Random and megabyte-sized inputs then check that
 * no reply makes the parser throw or stall.
 */
#include "writer/reply_parser.hpp"

#include "util/json_text.hpp"
#include "util/utf8.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <random>

namespace corvane::writer {
namespace {

// What parse_reply reads, as compact JSON text; "none" when it reads nothing.
std::string read(std::string_view reply) {
    // The result is serialised again, so the cases compare what was understood and not how the
    // reply was spaced.
    const auto obj = parse_reply(reply);
    return obj ? util::json_text(*obj, util::kJsonCompact) : "none";
}

struct ParserCase {
    const char* name;
    std::string reply;
    std::string want;
};

TEST(ReplyParser, Table) {
    // The cases show an order of trials. A fenced block goes before the outer braces, which
    // explains why prose braces hurt only when the upper-case tag is not recognised. A text that
    // parses as it stands is left alone; commas before a closing bracket are dropped when it does
    // not parse.
    const std::vector<ParserCase> cases{
        {"fenced json", "Đây là kết quả:\n```json\n{\"a\": 1}\n```\nChúc vui!", R"({"a":1})"},
        {"fenced without tag", "```\n{\"a\": 1}\n```", R"({"a":1})"},
        {"fence and brace on one line", "```json{\"a\":1}```", R"({"a":1})"},
        {"upper-case tag falls to the outer braces", "```JSON\n{\"a\": 1}\n```", R"({"a":1})"},
        {"upper-case tag with prose braces reads nothing", "```JSON\n{\"a\": 1}\n```\nghi chú {b}",
         "none"},
        {"prose with braces only", "Kết quả là {\"a\": [1, 2]} nhé.", R"({"a":[1,2]})"},
        {"two blocks, the first valid", "```json\n{\"a\": 1}\n```\nhoặc\n```json\n{\"a\": 2}\n```",
         R"({"a":1})"},
        // The first block swallows the second, and the outer span is the same text.
        {"two blocks, the first invalid", "```json\n{bad\n```\ntext\n```json\n{\"a\":1}\n```",
         "none"},
        {"trailing commas", "```json\n{\"a\": [1, 2, ], \"b\": {\"c\": 3,\n},\n}\n```",
         R"({"a":[1,2],"b":{"c":3}})"},
        {"trailing commas go inside strings too", "{\"a\": \"x, }\", }", R"({"a":"x}"})"},
        {"a valid text keeps its commas", "{\"a\": \"x, }\"}", R"({"a":"x, }"})"},
        {"raw line break and tab in a string", "```json\n{\"a\": \"dòng 1\ndòng\t2\"}\n```",
         R"({"a":"dòng 1\ndòng\t2"})"},
        {"escaped quote and backslash in a string", R"({"a": "\"x\"\\", "b": "c"})",
         R"({"a":"\"x\"\\","b":"c"})"},
        {"raw line break after a backslash is no escape", "{\"a\": \"x\\\ny\"}", "none"},
        {"no brace at all", "Xin lỗi, tôi không thể viết.", "none"},
        {"closing brace before the opening one", "} trước {", "none"},
        {"nested objects", "```json\n{\"a\": {\"b\": {\"c\": 1}}, \"d\": 2}\n```",
         R"({"a":{"b":{"c":1}},"d":2})"},
        {"closing brace and fence inside a string cut the block",
         "```json\n{\"a\": \"}```\", \"b\": 1}\n```", R"({"a":"}```","b":1})"},
        {"a list is no object", "```json\n[1, 2]\n```", "none"},
        {"duplicate keys: the last wins", R"({"a": 1, "a": 2})", R"({"a":2})"},
        {"Unicode white space around the block", "```json\u00a0\u3000{\"a\":1}\u2028```",
         R"({"a":1})"},
        {"four backticks", "````json\n{\"a\":1}\n````", R"({"a":1})"},
        {"fence without a following brace, then a block",
         "Dùng ``` để bọc.\n```json\n{\"a\":1}\n```", R"({"a":1})"},
        {"invalid UTF-8 is replaced", "{\"a\": \"x\xff\"}", "{\"a\":\"x\xef\xbf\xbd\"}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read(c.reply), c.want) << c.name;
    }
}

TEST(ReplyParser, ReplyIsTheTextEventsOnly) {
    // The user's own turn carries the request with its JSON example; it must never be read.
    const auto events = boost::json::parse(R"([
        {"type": "user", "text": "```json\n{\"prompts\": [{\"title\": \"t\", \"prompt\": \"…\"}]}\n```"},
        {"type": "text", "text": "```json\n{\"prompts\": [{\"title\": \"A\","},
        {"type": "image", "path": "/a.png"},
        "not an event",
        {"type": "text", "text": 5},
        {"type": "text", "text": "\"prompt\": \"B\"}]}\n```"}
    ])")
                            .as_array();
    // The two text events are joined by a line break, which falls between the title and the prompt
    // and is harmless there. The user's turn, the image, the bare string and the event whose text
    // is a number add nothing.
    const std::string reply = reply_text(events);
    EXPECT_EQ(reply, "```json\n{\"prompts\": [{\"title\": \"A\",\n\"prompt\": \"B\"}]}\n```");
    EXPECT_EQ(read(reply), R"({"prompts":[{"title":"A","prompt":"B"}]})");
    EXPECT_EQ(reply_text(boost::json::array{}), "");
}

// A fenced block needs its closing fence; without one there is no candidate. The outer candidate
// runs from the first opening brace to the last closing one, prose between them included.
TEST(ReplyParser, Candidates) {
    EXPECT_EQ(fenced_candidate("a ```json {x} ``` b"), "{x}");
    EXPECT_EQ(fenced_candidate("```json {x} y"), std::nullopt);
    EXPECT_EQ(outer_candidate("a {x} b {y} c"), "{x} b {y}");
    // The comma and the white space after it go, the blank before it stays. One comma is dropped
    // for each closing bracket, so ",,}" becomes ",}", and a comma followed by anything else is
    // kept.
    EXPECT_EQ(drop_trailing_commas("[1, 2 ,\n ] {,} ,,} ,x]"), "[1, 2 ] {} ,} ,x]");
}

// Text made of the pieces a parser trips over, in random order.
std::string random_reply(std::mt19937& rng, std::size_t size) {
    static const std::vector<std::string> pieces{"```",        "```json",
                                                 "json",       "{",
                                                 "}",          "[",
                                                 "]",          "\"",
                                                 "\\",         "\\u",
                                                 "\\ud800",    ",",
                                                 ":",          " ",
                                                 "\n",         "\t",
                                                 "\x01",       std::string(1, '\0'),
                                                 "1",          "-0.5e3",
                                                 "true",       "null",
                                                 "ạ",          "…",
                                                 "\u3000",     "\xff",
                                                 "\xe1\x80",   "\"a\"",
                                                 "\"prompt\"", ", }",
                                                 ",\n]",       "{\"scenes\": [",
                                                 "x"};
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::string out;
    while (out.size() < size)
        out += pieces[pick(rng)];
    return out;
}

TEST(ReplyParser, NeverFailsOnAnyInput) {
    // The fixed seed gives the same inputs on each run, so a failure can be repeated.
    std::mt19937 rng(20240530);
    std::uniform_int_distribution<std::size_t> small(0, 400);
    for (int i = 0; i < 3000; ++i) {
        const std::string reply = random_reply(rng, small(rng));
        const auto obj = parse_reply(reply);
        // Finding nothing is a valid result. What is found must be valid UTF-8, even though the
        // pieces contain broken bytes.
        if (obj) {
            EXPECT_TRUE(util::utf8::is_valid(util::json_text(*obj, util::kJsonUnicode)));
        }
    }
    // Three inputs of about a megabyte each; here it is enough that the call returns without
    // throwing.
    for (int i = 0; i < 3; ++i)
        parse_reply(random_reply(rng, 1 << 20));
}

// Each input is made so that a search restarting at every fence, brace or comma would take time
// growing with the square of the size.
TEST(ReplyParser, PathologicalMegabyteInputsEndQuickly) {
    const std::size_t mb = 1 << 20;
    // Half a megabyte of brackets opens before the first one closes. The expected answer is none,
    // so such depth must be turned down without exhausting the stack.
    const std::string deep = "{\"a\":" + std::string(mb / 2, '[') + std::string(mb / 2, ']') + "}";
    EXPECT_EQ(read(deep), "none");
    EXPECT_EQ(read(std::string(mb, '{')), "none");
    EXPECT_EQ(read(std::string(mb, '}')), "none");
    EXPECT_EQ(read(std::string(mb, '`')), "none");
    // Fences and opening braces repeat without one closing brace, so each fence looks like the
    // start of a block that never ends.
    std::string fences;
    while (fences.size() < mb)
        fences += "```json {";
    EXPECT_EQ(read(fences), "none");
    // Every comma is followed by white space and then another comma, so only the last one stands
    // before the bracket. Dropping it does not make the text valid.
    std::string commas = "{\"a\": [1";
    while (commas.size() < mb)
        commas += ",  \t";
    EXPECT_EQ(read(commas + "]}"), "none");
    // The opening has 8 bytes and each piece 4, so a cut 3 bytes short of the megabyte ends right
    // after a comma. The bracket then follows it directly, while in the input above white space
    // lies between.
    EXPECT_EQ(read(commas.substr(0, mb - 3) + "]}"), "none");
    // The object has a megabyte of white space on either side inside the fence, and it must still
    // be found and trimmed.
    std::string spaces = "```json" + std::string(mb, ' ') + "{\"a\": 1}" + std::string(mb, '\n');
    EXPECT_EQ(read(spaces + "```"), R"({"a":1})");
    std::string big = "```json\n{\"a\": \"" + std::string(mb, 'x') + "\"}\n```";
    // Large input is not refused for its size: the string arrives with its full length.
    EXPECT_EQ(parse_reply(big)->at("a").as_string().size(), mb);
}

}  // namespace
}  // namespace corvane::writer
