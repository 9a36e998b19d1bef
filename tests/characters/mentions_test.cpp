/*
 * Finds the characters a prompt mentions and turns them into picture references. find_in_prompt
 * matches whole names regardless of case or of how accents are encoded, and gives the rows in
 * order of mention; refs_for gives one item per picture in that same order. The rows are built in
 * memory, so no store is needed.
 */
#include "characters/characters.hpp"

#include <gtest/gtest.h>

namespace corvane::characters {
namespace {

// The name fills the first two fields, which keeps rows with different spellings apart. The
// default picture matters: a character without images is not found at all.
CharacterRow named(const std::string& name, std::vector<std::string> images = {"/img.png"}) {
    return {name, name, "", std::move(images), 0};
}

// Gives the names as stored, not as the prompt spells them, in the order they were found.
std::vector<std::string> names_found(const std::string& prompt,
                                     const std::vector<CharacterRow>& chars) {
    std::vector<std::string> names;
    for (const auto& c : find_in_prompt(prompt, chars))
        names.push_back(c.name);
    return names;
}

TEST(FindInPrompt, MatchesLikeTheRulesSay) {
    // The shorter name stands first, so a preference for "Lan Anh" cannot come from the order of
    // the list.
    const std::vector<CharacterRow> lan_family = {named("Lan"), named("Lan Anh")};
    // Two separate characters whose names differ only in case, which the character list allows for
    // letters outside A to Z.
    const std::vector<CharacterRow> dat_twins = {named("Đạt"), named("đạt")};
    struct Case {
        const char* what;
        std::string prompt;
        std::vector<CharacterRow> chars;
        std::vector<std::string> expected;
    };
    // In "Lan Anh và Lan" the first "Lan" lies inside the longer name and is refused, but the
    // search goes on and takes the last word. In "An Lan Anh", "An Lan" starts before "Lan Anh"
    // and shares "Lan" with it; both count. For the twins, "đạt gặp Đạt" gives its first mention
    // to the first row, whatever the case, and its second to the other. The mark U+0308 forms no
    // single letter with "n", so "Lan" still matches, while A plus U+0301 becomes "Á".
    const Case cases[] = {
        {"longest name first", "Lan Anh đi chợ", lan_family, {"Lan Anh"}},
        {"shorter one mentioned first", "Lan gặp Lan Anh", lan_family, {"Lan", "Lan Anh"}},
        {"refused mention lets a later one count",
         "Lan Anh và Lan",
         lan_family,
         {"Lan Anh", "Lan"}},
        {"at sign", "@Lan cười", {named("Lan")}, {"Lan"}},
        {"at sign, lower case", "gặp @lan", {named("Lan")}, {"Lan"}},
        {"upper case and comma", "LAN, đứng lại", {named("Lan")}, {"Lan"}},
        {"at sign after a word", "x@Lan", {named("Lan")}, {"Lan"}},
        {"digit after", "Lan2", {named("Lan")}, {}},
        {"letter after", "Lana", {named("Lan")}, {}},
        {"underscore after", "Lan_Anh", {named("Lan")}, {}},
        {"underscore before", "_Lan", {named("Lan")}, {}},
        {"digit before", "2Lan", {named("Lan")}, {}},
        {"letter before", "aLan", {named("Lan")}, {}},
        {"combining mark after is not a word character", "Lan\u0308 nhảy", {named("Lan")}, {"Lan"}},
        {"decomposed prompt", "Lan A\u0301nh", {named("Lan Ánh")}, {"Lan Ánh"}},
        {"decomposed name", "Lan Ánh", {named("Lan A\u0301nh")}, {"Lan A\u0301nh"}},
        {"Vietnamese case", "ĐẠT và Minh", {named("đạt")}, {"đạt"}},
        {"named twice counts once", "Lan, rồi Lan", {named("Lan")}, {"Lan"}},
        {"order of mentions, not of the list",
         "Minh gặp Lan",
         {named("Lan"), named("Minh")},
         {"Minh", "Lan"}},
        {"earlier start running into a longer mention",
         "An Lan Anh",
         {named("Lan Anh"), named("An Lan")},
         {"An Lan", "Lan Anh"}},
        {"case twins: one mention names the first", "đạt chạy", dat_twins, {"Đạt"}},
        {"case twins: a second mention names the other", "đạt gặp Đạt", dat_twins, {"Đạt", "đạt"}},
        {"no images", "Lan", {named("Lan", {})}, {}},
        {"blank name", "Lan", {named("  ")}, {}},
        {"surrounding blanks in the name", "gặp Lan", {named(" Lan ")}, {" Lan "}},
        {"empty prompt", "", {named("Lan")}, {}},
        {"no characters", "Lan", {}, {}},
        {"special characters are literal", "C++ (beta)", {named("C++ (beta)")}, {"C++ (beta)"}},
        {"dot is not a wildcard", "AxB", {named("A.B")}, {}},
    };
    // Whole lists are compared, so a wrong order fails just as a missing name does.
    for (const auto& c : cases)
        EXPECT_EQ(names_found(c.prompt, c.chars), c.expected) << c.what;
}

TEST(RefsFor, CarriesTheStoredNameAsLabel) {
    // Minh is listed first but "lan" is mentioned first, so both of Lan's pictures come before
    // Minh's, in their stored order.
    const std::vector<CharacterRow> chars = {named("Minh", {"/m1.png"}),
                                             named("Lan", {"/l1.png", "/l2.png"})};
    EXPECT_EQ(refs_for("lan và MINH", chars),
              (std::vector<db::RefItem>{{"/l1.png", "character", "Lan"},
                                        {"/l2.png", "character", "Lan"},
                                        {"/m1.png", "character", "Minh"}}));
    EXPECT_TRUE(refs_for("không ai", chars).empty());
}

}  // namespace
}  // namespace corvane::characters
