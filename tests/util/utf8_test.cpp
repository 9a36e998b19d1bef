/*
 * Checks the UTF-8 helpers on whole strings and on single code points. Broken input is repaired
 * with U+FFFD, lengths and cuts count code points instead of bytes, and stripping, word tests,
 * case folding and composition follow Unicode beyond ASCII. Much of the sample text is Vietnamese,
 * where one letter can take up to three bytes.
 */
#include "util/utf8.hpp"

#include <gtest/gtest.h>

namespace corvane::util::utf8 {
namespace {

struct LossyCase {
    const char* name;
    std::string input;
    std::string expected;
};

TEST(Utf8, DecodeLossyReplacesEachMaximalInvalidSubpart) {
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    // E2 82 could begin a valid character, so the pair gives one replacement. C0 can begin none,
    // and after E0, ED or F4 the second byte here is out of range, so in those cases each byte is
    // replaced by itself.
    const LossyCase cases[] = {
        {"ascii", "abc", "abc"},
        {"vietnamese", "Mặc định", "Mặc định"},
        {"emoji", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"stray continuation", "a\x80z", "a" + r + "z"},
        {"lone lead at end", "a\xC3", "a" + r},
        {"truncated three-byte", "\xE2\x82z", r + "z"},
        {"overlong two-byte", "\xC0\xAF", r + r},
        {"overlong three-byte", "\xE0\x80\x80", r + r + r},
        {"surrogate", "\xED\xA0\x80", r + r + r},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"invalid byte FF", "\xFF", r},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_lossy(c.input), c.expected) << c.name;
        // No input contains U+FFFD itself, so the text is valid exactly when decoding leaves it
        // unchanged.
        EXPECT_EQ(is_valid(c.input), c.input == c.expected) << c.name;
    }
}

TEST(Utf8, CutsAndLengthsCountCodePoints) {
    EXPECT_EQ(length("Đạt 😀"), 5u);
    EXPECT_EQ(cut("Đạt 😀!", 5), "Đạt 😀");
    EXPECT_EQ(cut("Đạt", 2), "Đạ");
    EXPECT_EQ(cut("abc", 10), "abc");
    EXPECT_EQ(cut("", 3), "");
    // The tail never splits a character, nor passes invalid bytes on.
    EXPECT_EQ(last("Đạt 😀!", 2), "😀!");
    EXPECT_EQ(last("lỗi", 2), "ỗi");
    EXPECT_EQ(last("abc", 10), "abc");
    EXPECT_EQ(last("a\xff", 5), "a\uFFFD");
}

TEST(Utf8, StripRemovesUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(strip(" \t\n Lan \r\f"), "Lan");
    EXPECT_EQ(strip("\u3000\u00A0\u2003Lan\u2029\u0085"), "Lan");
    // U+001C and U+001F are stripped too, although Unicode's White_Space property leaves them out.
    EXPECT_EQ(strip("\x1c\x1fLan"), "Lan");
    // Zero-width space is a format character, not white space.
    EXPECT_EQ(strip("\u200BLan"), "\u200BLan");
    EXPECT_EQ(strip("   "), "");
}

TEST(Utf8, WordCharactersAreLettersNumbersAndUnderscore) {
    for (char32_t cp : {U'a', U'Z', U'đ', U'Ệ', U'5', U'٣', U'_', U'漢', U'²'}) {
        EXPECT_TRUE(is_word_char(cp)) << static_cast<unsigned>(cp);
    }
    // The combining accent U+0301 is a mark, not a letter, so a decomposed letter is not made of
    // word characters throughout.
    for (char32_t cp : {U' ', U'@', U'-', U',', U'\u0301', U'\u00A0', U'😀'}) {
        EXPECT_FALSE(is_word_char(cp)) << static_cast<unsigned>(cp);
    }
}

TEST(Utf8, FoldCaseIsSimpleAndOneToOne) {
    // Only the two folded values are compared, which leaves open whether folding goes to the small
    // or the capital letter.
    EXPECT_EQ(fold_case(U'L'), fold_case(U'l'));
    EXPECT_EQ(fold_case(U'Đ'), fold_case(U'đ'));
    EXPECT_EQ(fold_case(U'Ệ'), fold_case(U'ệ'));
    EXPECT_EQ(fold_case(U'\u212A'), fold_case(U'k'));  // Kelvin sign
    EXPECT_EQ(fold_case(U'ς'), fold_case(U'Σ'));
    EXPECT_NE(fold_case(U'a'), fold_case(U'b'));
}

TEST(Utf8, NfcComposes) {
    EXPECT_EQ(nfc("Lan A\u0301nh"), "Lan Ánh");
    // A and the dot below give U+1EA0, which then joins the circumflex to give U+1EAC.
    EXPECT_EQ(nfc("A\u0323\u0302"), "\u1EAC");  // Ậ from its decomposed form
    EXPECT_EQ(nfc(""), "");
}

}  // namespace
}  // namespace corvane::util::utf8
