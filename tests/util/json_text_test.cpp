/*
 * Compares JSON text with what Python's json.dumps prints, byte for byte. One serialiser is run in
 * three styles, which differ in their separators and in whether characters beyond ASCII are
 * escaped. Strings with broken UTF-8 must still give valid output, and floating-point numbers have
 * their own formatter, which is checked directly.
 */
#include "util/json_text.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <cmath>
#include <limits>

namespace corvane::util {
namespace {

TEST(JsonText, StylesMatchPythonDumps) {
    const boost::json::value list = boost::json::parse(R"(["a", "Đạt", {"k": 1, "z": null}])");
    EXPECT_EQ(json_text(list, kJsonAscii), R"(["a", "\u0110\u1ea1t", {"k": 1, "z": null}])");
    EXPECT_EQ(json_text(list, kJsonUnicode), R"(["a", "Đạt", {"k": 1, "z": null}])");
    EXPECT_EQ(json_text(list, kJsonCompact), R"(["a","Đạt",{"k":1,"z":null}])");
    EXPECT_EQ(json_text(boost::json::array{}, kJsonAscii), "[]");
}

TEST(JsonText, EscapesLikePython) {
    struct Case {
        std::string input;
        std::string ascii;
        std::string unicode;
    };
    // 😀 is U+1F600, beyond four hex digits, so ASCII output needs the surrogate pair d83d and
    // de00. The cut-off sequence E1 80 becomes one U+FFFD, not one for each byte. Its literal is
    // split before the a because a hex escape would take that letter as another digit.
    const Case cases[] = {
        {"quote\" back\\", R"("quote\" back\\")", R"("quote\" back\\")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
        {std::string("\x01\x1f", 2), R"("\u0001\u001f")", R"("\u0001\u001f")"},
        {"\x7f", "\"\x7f\"", "\"\x7f\""},
        {"é", R"("\u00e9")", "\"é\""},
        {"😀", R"("\ud83d\ude00")", "\"😀\""},
        {"/", R"("/")", R"("/")"},
        {"a\xFFz", R"("a\ufffdz")", "\"a\xEF\xBF\xBDz\""},
        // A broken sequence between good ones, and one cut short by the end or by ASCII.
        {"é\xC3\xA9\xE1\x80", R"("\u00e9\u00e9\ufffd")", "\"éé\xEF\xBF\xBD\""},
        {"\xE1\x80"
         "a\"é\\\n",
         R"("\ufffda\"\u00e9\\\n")",
         "\"\xEF\xBF\xBD"
         "a\\\"é\\\\\\n\""},
        {"Cảnh 1: con mèo", R"("C\u1ea3nh 1: con m\u00e8o")", "\"Cảnh 1: con mèo\""},
    };
    for (const auto& c : cases) {
        const boost::json::value v = boost::json::string(c.input);
        EXPECT_EQ(json_text(v, kJsonAscii), c.ascii);
        EXPECT_EQ(json_text(v, kJsonUnicode), c.unicode);
    }
}

TEST(JsonText, NumbersFollowPythonRepr) {
    // Python switches to an exponent at 1e16 and below 0.0001, and pads the exponent to two
    // digits: 0.0001 stays as it is, 0.00001 becomes 1e-05. Whole values keep their .0, so that
    // they read back as floats.
    const std::pair<double, const char*> cases[] = {
        {1.0, "1.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.5, "1.5"},
        {0.1, "0.1"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {1234567890123456.0, "1234567890123456.0"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1781000000.123456, "1781000000.123456"},
        {-2.5e-7, "-2.5e-07"},
        {1e300, "1e+300"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
        {std::nan(""), "NaN"},
    };
    // Texts are compared, not values, since -0.0 equals 0.0 and NaN equals nothing, not even
    // itself.
    for (const auto& [value, text] : cases)
        EXPECT_EQ(python_float(value), text) << text;
    // An integer value gets no .0, unlike a double of the same size.
    EXPECT_EQ(json_text(boost::json::value(std::int64_t{-42}), kJsonAscii), "-42");
    EXPECT_EQ(json_text(boost::json::value(true), kJsonAscii), "true");
}

}  // namespace
}  // namespace corvane::util
