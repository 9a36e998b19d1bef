#pragma once

#include "characters/characters.hpp"
#include "support/temp_dir.hpp"
#include "util/utf8.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace corvane::writer::test {

// A request text written out in tests/fixtures/writer, independently of the builders.
inline std::string golden(const std::string& name) {
    return corvane::test::read_file(std::filesystem::path(CORVANE_SOURCE_ROOT) / "tests" /
                                    "fixtures" / "writer" / name);
}

// The built text equals the golden file, and both are NFC.
inline void expect_golden(const std::string& built, const std::string& name) {
    const std::string want = golden(name);
    EXPECT_EQ(built, want) << name;
    EXPECT_EQ(util::utf8::nfc(want), want) << name << " is not NFC";
}

// Saved characters as the character rule sees them, oldest first.
inline std::vector<characters::CharacterRow> saved_characters() {
    std::vector<characters::CharacterRow> saved(3);
    saved[0].name = "Lan";
    saved[0].note = "cô gái tóc dài";
    saved[1].name = "Minh";
    saved[1].note = "  ";
    saved[2].name = "Hà";
    saved[2].note = "bà cụ\nhiền lành";
    return saved;
}

}  // namespace corvane::writer::test
