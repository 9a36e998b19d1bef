// The reference budget of one Muse message, at and just over its limits, and the RefTooBig
// record that refuses a request.
#include "worker/ref_budget.hpp"
#include "support/temp_dir.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>

namespace corvane::worker {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Limits count in these units, so "10 MB" in a message means 10485760 bytes.
constexpr std::uintmax_t MiB = 1048576;

// Sizes are taken from real files, which live in a temporary directory owned by the fixture.
class RefBudget : public ::testing::Test {
protected:
    // A sparse file of `bytes` bytes.
    std::string sized(const std::string& name, std::uintmax_t bytes) {
        const auto path = dir_ / name;
        // resize_file works on an existing file only, so an empty one is made first.
        test::write_file(path, "");
        fs::resize_file(path, bytes);
        return path.string();
    }
    // Gives a path at which the tests never create a file.
    std::string missing() const { return (dir_ / "missing.png").string(); }

    test::TempDir dir_;
};

// The RefTooBig record of a refused check, or nullopt when it passed.
std::optional<json::object> refusal(const std::vector<BudgetItem>& items) {
    try {
        check_ref_size(items);
        return std::nullopt;
    } catch (const ValidationError& e) {
        // A refusal without a record has to fail here, because the nullopt returned for it looks
        // the same to the caller as a pass.
        EXPECT_NE(e.detail(), nullptr);
        return e.detail() ? std::optional<json::object>(*e.detail()) : std::nullopt;
    }
}

// Clips get the same "ref" role as images and their content is all zero bytes, so only the file
// name can mark an item as a video.
std::vector<db::RefItem> images(const std::vector<std::string>& paths) {
    std::vector<db::RefItem> out;
    for (const auto& path : paths)
        out.push_back({path, "ref", ""});
    return out;
}

TEST_F(RefBudget, OnePromptAtAndJustOverItsLimit) {
    struct Case {
        std::string name;
        std::vector<std::string> paths;
        std::optional<std::int64_t> limit_mb;  // none: passes
        bool video = false;
    };
    const auto half = sized("half.png", 5 * MiB);
    const auto clip = sized("clip.mp4", 50 * MiB);
    // Without a video the files may total 10 MiB: 5 MiB plus 5 MiB and one byte is refused. A
    // video lowers the limit to 4 MiB for the other files and is itself left out of the sum, so a
    // 50 MiB clip passes alone, while the 5 MiB image that passes alone is refused beside it.
    const std::vector<Case> cases{
        {"exactly 10 MiB", {sized("ten.png", 10485760)}, std::nullopt},
        {"one byte more", {sized("ten1.png", 10485761)}, 10},
        {"two files, one byte more", {half, sized("half1.png", 5 * MiB + 1)}, 10},
        {"5 MiB beside a video", {clip, half}, 4, true},
        {"5 MiB alone", {half}, std::nullopt},
        {"exactly 4 MiB beside a video", {sized("four.png", 4194304), clip}, std::nullopt},
        {"one byte more beside a video", {sized("four1.png", 4194305), clip}, 4, true},
        {"a video alone, however big", {clip}, std::nullopt},
        {"missing files weigh nothing", {missing(), missing()}, std::nullopt},
        {"a folder weighs nothing", {dir_.path().string()}, std::nullopt},
        {"no references", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto record = refusal({{"#1", "p", images(c.paths)}});
        // Both optionals must agree before either is read; an expected pass has no record to look
        // into.
        ASSERT_EQ(record.has_value(), c.limit_mb.has_value()) << c.name;
        if (!record) continue;
        EXPECT_EQ(record->at("limit_mb"), *c.limit_mb) << c.name;
        EXPECT_EQ(record->at("video"), c.video) << c.name;
    }
}

TEST_F(RefBudget, TheRecordListsThePromptsOverBudget) {
    // 12,000,000 / 1048576 is 11.44, which the record shows as 11.4.
    const auto over = sized("over.png", 12'000'000);
    // The prompt that fits is left out of the list. The missing file adds no weight but is still
    // part of the count of 2.
    const auto record = refusal({
        {"#1", "fits", images({sized("small.png", 10)})},
        {"#2", "quá nặng", images({over, missing()})},
    });
    ASSERT_TRUE(record);
    // Comparing the whole text also pins the order of the keys.
    EXPECT_EQ(util::json_text(*record, util::kJsonCompact),
              R"({"code":"ref_too_big","limit_mb":10,"items":[{"label":"#2","prompt":"quá nặng",)"
              R"("count":2,"mb":11.4}],"more":0,"video":false,)"
              R"("message":"Ảnh tham chiếu quá nặng: 1 prompt vượt 10 MB, hãy bỏ bớt ảnh"})");
}

TEST_F(RefBudget, EightPromptsAreListedAndTheRestCounted) {
    // All nine prompts share one file, and each is weighed on its own.
    const auto over = images({sized("over.png", 11 * MiB)});
    std::vector<BudgetItem> items;
    for (int i = 1; i <= 9; ++i)
        items.push_back({"#" + std::to_string(i), "p" + std::to_string(i), over});
    const auto record = refusal(items);
    ASSERT_TRUE(record);
    const auto& listed = record->at("items").as_array();
    ASSERT_EQ(listed.size(), 8u);
    EXPECT_EQ(listed[0].at("label"), "#1");
    EXPECT_EQ(listed[7].at("label"), "#8");
    // Nine over budget less eight listed leaves 1, while the message still gives the full nine.
    EXPECT_EQ(record->at("more"), 1);
    EXPECT_EQ(record->at("message"),
              "Ảnh tham chiếu quá nặng: 9 prompt vượt 10 MB, hãy bỏ bớt ảnh");
}

TEST_F(RefBudget, OnePromptWithAVideoMakesTheLimitFour) {
    const auto clip = sized("clip.webm", 1);
    // The first prompt has no video and exceeds even 10 MiB; the second exceeds only the limit of
    // 4. One video among the prompts is enough for the whole record to report 4.
    const auto record = refusal({
        {"#1", "no video", images({sized("a.png", 11 * MiB)})},
        {"#2", "video", images({clip, sized("b.png", 5 * MiB)})},
    });
    ASSERT_TRUE(record);
    EXPECT_EQ(record->at("video"), true);
    EXPECT_EQ(record->at("limit_mb"), 4);
    EXPECT_EQ(record->at("items").as_array().size(), 2u);
    EXPECT_EQ(record->at("message"), "Ảnh tham chiếu quá nặng: 2 prompt vượt 4 MB, hãy bỏ bớt ảnh");
}

TEST_F(RefBudget, ThePromptIsCutToEightyCodePoints) {
    // The letter takes three bytes in UTF-8, so a cut at 80 bytes would end inside the 27th
    // letter. The expected text is 80 whole letters, 240 bytes long.
    std::string prompt;
    for (int i = 0; i < 100; ++i)
        prompt += "ế";
    const auto record = refusal({{"#1", prompt, images({sized("a.png", 11 * MiB)})}});
    ASSERT_TRUE(record);
    std::string cut;
    for (int i = 0; i < 80; ++i)
        cut += "ế";
    EXPECT_EQ(std::string(record->at("items").at(0).at("prompt").as_string()), cut);
}

TEST_F(RefBudget, OnlyPathsThatNameSomethingElseThanARegularFileAreRefused) {
    // A missing file weighs nothing and the send leaves it out: it does not hold a task up.
    for (const auto& path : {sized("a.png", 1), missing(), std::string()})
        EXPECT_NO_THROW(require_regular_file(path)) << path;
    const auto pipe = dir_ / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // Reading /dev/zero never reaches an end, and opening a pipe for reading can block until a
    // writer appears, so these have to be refused by file type and not by trying to read them.
    for (const auto& path : {dir_.path().string(), std::string("/dev/zero"), pipe.string()}) {
        try {
            require_regular_file(path);
            ADD_FAILURE() << path;
        } catch (const ValidationError& e) {
            // This refusal carries only its text, unlike the budget check, which attaches a
            // record.
            EXPECT_EQ(e.detail(), nullptr);
            EXPECT_EQ(std::string(e.what()), "File tham chiếu không phải file thường: " + path);
        }
    }
}

}  // namespace
}  // namespace corvane::worker
