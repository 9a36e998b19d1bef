/*
 * Checks the natural ordering of file names through natural_sort, which sorts a list in place, and
 * natural_key, whose results can be compared directly. Runs of digits count as numbers and the
 * rest as lower-cased text, so names with equal keys tie. The cases cover mixed names, digits of
 * several scripts and numbers of great length.
 */
#include "api/natural_order.hpp"

#include <gtest/gtest.h>

namespace corvane::api {
namespace {

std::vector<std::string> sorted(std::vector<std::string> names) {
    natural_sort(names);
    return names;
}

TEST(NaturalOrder, NumbersByValueTextByCodePoints) {
    // A number ranks before text at the same place: "a1.png" precedes "a.png", although '.' has a
    // lower code point than '1'.
    EXPECT_EQ(sorted({"img10.png", "img2.png", "a.png", "10.png", "a1.png"}),
              (std::vector<std::string>{"10.png", "a1.png", "a.png", "img2.png", "img10.png"}));
    // Equal keys keep the listing's order.
    EXPECT_EQ(sorted({"img01.png", "IMG1.png", "img1.png"}),
              (std::vector<std::string>{"img01.png", "IMG1.png", "img1.png"}));
    EXPECT_EQ(natural_key("IMG1.png"), natural_key("img01.png"));
    // Lower-cased in full, then compared by code points: "Ảnh" lowers to "ảnh", after "b".
    EXPECT_EQ(sorted({"Ảnh 1.png", "b.png", "Anh 1.png"}),
              (std::vector<std::string>{"Anh 1.png", "b.png", "Ảnh 1.png"}));
}

TEST(NaturalOrder, DigitsOfEveryScript) {
    // Full-width ２ and １０, Arabic-Indic ٣, Devanagari ४, mathematical bold 𝟓.
    EXPECT_EQ(
        sorted({"p１０.png", "p٣.png", "p２.png", "p𝟓.png", "p४.png", "p1.png"}),
        (std::vector<std::string>{"p1.png", "p２.png", "p٣.png", "p४.png", "p𝟓.png", "p１０.png"}));
    // Leading zeros drop out in other scripts too.
    EXPECT_EQ(natural_key("x٠٠٧"), natural_key("x7"));
}

TEST(NaturalOrder, NumbersOfAnyLengthWithoutOverflow) {
    const std::string huge = "99999999999999999999999999999999999999";
    // 18446744073709551615 is the largest unsigned 64-bit value, so the next name no longer fits
    // one; the appended 0 makes the last number ten times huge.
    EXPECT_EQ(sorted({"a" + huge + "0.png", "a" + huge + ".png", "a18446744073709551616.png",
                      "a18446744073709551615.png"}),
              (std::vector<std::string>{"a18446744073709551615.png", "a18446744073709551616.png",
                                        "a" + huge + ".png", "a" + huge + "0.png"}));
    EXPECT_EQ(natural_key("a000000000000000000000000001"), natural_key("a1"));
    EXPECT_LT(natural_key("a0"), natural_key("a1"));
    EXPECT_LT(natural_key("a"), natural_key("a0"));  // the shorter key first
}

}  // namespace
}  // namespace corvane::api
