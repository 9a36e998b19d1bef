// Packing reference images into a message's budget with real libvips, and the bitmap decoder.
#include "engine/muse/image_packing.hpp"
#include "engine/muse/errors.hpp"
#include "media_files.hpp"
#include "support/engine_env.hpp"
#include "util/image.hpp"

#include <sodium.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using engine::muse::_jpeg;
using engine::muse::Attachment;
using engine::muse::GenerationError;
using engine::muse::ref_attachments;
using engine::muse::REF_STEPS;
using util::image::ImageError;

// Gives back the raw bytes of an attachment. Base64 turns four characters into at most three
// bytes, so a buffer as long as the text is enough. With a null end pointer, libsodium fails
// unless the whole text was consumed, so trailing rubbish is caught as well.
std::string decoded(const Attachment& att) {
    std::string bytes(att.dataBase64.size(), '\0');
    std::size_t length = 0;
    EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(),
                                att.dataBase64.data(), att.dataBase64.size(), nullptr, &length,
                                nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    bytes.resize(length);
    return bytes;
}

std::int64_t total_size(const std::vector<std::string>& files) {
    std::int64_t total = 0;
    for (const auto& file : files)
        total += static_cast<std::int64_t>(fs::file_size(file));
    return total;
}

class ImagePacking : public EngineTest {
protected:
    std::string file(const std::string& name) const { return (dir_ / name).string(); }

    TempDir dir_;
};

TEST_F(ImagePacking, ImagesThatFitTravelUnchangedAndOneByteMoreRecompresses) {
    noise_jpeg(file("Ảnh A.JPG"), 300, 200, 95);
    noise_png(file("b.png"), 200, 200, false);
    // Not a picture at all, and with an unknown extension: while the files fit the budget their
    // content is not examined, and the type falls back to image/png.
    write_file(file("c.xyz"), std::string(5000, 'c'));
    const std::vector<std::string> paths{file("Ảnh A.JPG"), file("b.png"), file("c.xyz")};
    // The budget is measured in raw file bytes, not in the longer base64 text, and a total equal
    // to it still fits.
    const std::int64_t total = total_size(paths);

    const auto [unchanged, shrunk] = ref_attachments(paths, total);
    EXPECT_FALSE(shrunk);
    ASSERT_EQ(unchanged.size(), 3u);
    const std::vector<std::pair<std::string, std::string>> named{
        {"Ảnh A.JPG", "image/jpeg"}, {"b.png", "image/png"}, {"c.xyz", "image/png"}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(unchanged[i].kind, "image");
        EXPECT_EQ(unchanged[i].filename, named[i].first);
        EXPECT_EQ(unchanged[i].mimeType, named[i].second);
        EXPECT_EQ(decoded(unchanged[i]), read_file(paths[i]));
    }

    // One byte less is enough to start recompression. The picture becomes a JPEG, so its extension
    // is replaced: "Ảnh A.JPG" turns into "Ảnh A.jpg".
    const auto [packed, recompressed] = ref_attachments(paths, total - 1);
    EXPECT_TRUE(recompressed);
    EXPECT_EQ(packed[0].filename, "Ảnh A.jpg");
    EXPECT_EQ(packed[0].mimeType, "image/jpeg");
}

TEST_F(ImagePacking, OnlyFilesOverTheirShareAreRecompressedAsAnyStepWouldMakeThem) {
    noise_png(file("big.png"), 1200, 900, false);
    noise_jpeg(file("small.jpg"), 200, 150, 90);
    noise_png(file("second.png"), 900, 700, true);
    const std::vector<std::string> paths{file("big.png"), file("small.jpg"), file("second.png")};
    // A budget that only the third step meets: the share keeps small.jpg light.
    const auto step_total = [&](std::size_t step) {
        return static_cast<std::int64_t>(
            _jpeg(paths[0], REF_STEPS[step].side, REF_STEPS[step].quality).size() +
            fs::file_size(paths[1]) +
            _jpeg(paths[2], REF_STEPS[step].side, REF_STEPS[step].quality).size());
    };
    // Set to exactly what the third step needs. The check below makes sure the second step is
    // still too heavy, so the packing can neither stop earlier nor need to go further.
    const std::int64_t budget = step_total(2);
    ASSERT_GT(step_total(1), budget);
    // A file's share is the budget divided by the number of files, here three. Below it, small.jpg
    // has to keep its bytes.
    ASSERT_LT(static_cast<double>(fs::file_size(paths[1])), budget / 3.0);

    const auto [atts, packed] = ref_attachments(paths, budget);
    EXPECT_TRUE(packed);
    ASSERT_EQ(atts.size(), 3u);
    EXPECT_EQ(atts[0].filename, "big.jpg");
    // The literal 1600 and 85 pin the values of the third step, so a change in REF_STEPS is
    // noticed here.
    EXPECT_EQ(decoded(atts[0]), _jpeg(paths[0], 1600, 85));
    EXPECT_EQ(atts[1].filename, "small.jpg");
    EXPECT_EQ(decoded(atts[1]), read_file(paths[1]));
    EXPECT_EQ(atts[2].filename, "second.jpg");
    EXPECT_EQ(decoded(atts[2]), _jpeg(paths[2], 1600, 85));
}

TEST_F(ImagePacking, AHeavyFileThatIsNoImageTravelsUnchanged) {
    noise_png(file("big.png"), 800, 600, false);
    const std::size_t first_step = _jpeg(file("big.png"), 2560, 92).size();
    // Both over their share: the junk and the picture.
    write_file(file("junk.png"), std::string(first_step + 100000, 'j'));
    const std::vector<std::string> paths{file("junk.png"), file("big.png")};
    // With f for first_step, the budget is 2f + 100000 and each share f + 50000. The junk, at f +
    // 100000, is over its share but cannot be shrunk; adding the picture at f meets the budget
    // exactly at the first step.
    const auto budget = static_cast<std::int64_t>(2 * first_step + 100000);
    // Without this the picture would be within its share and keep its original bytes, and the
    // total would be too large.
    ASSERT_GT(fs::file_size(paths[1]), first_step + 50000);
    const auto [atts, packed] = ref_attachments(paths, budget);
    EXPECT_TRUE(packed);
    EXPECT_EQ(atts[0].filename, "junk.png");
    EXPECT_EQ(atts[0].mimeType, "image/png");
    EXPECT_EQ(decoded(atts[0]), read_file(paths[0]));
    EXPECT_EQ(atts[1].filename, "big.jpg");

    try {
        // The junk alone is far above 1000 bytes and no step makes it lighter, so the packing runs
        // out of steps and reports the number of images.
        ref_attachments({paths[0]}, 1000);
        ADD_FAILURE() << "packed";
    } catch (const GenerationError& error) {
        EXPECT_STREQ(error.what(),
                     "1 ảnh tham chiếu quá nặng, nén vẫn vượt giới hạn 1 tin nhắn của Muse — bớt "
                     "số ảnh");
    }
    // _jpeg itself throws on the junk; ref_attachments is what turns that into leaving the file
    // unchanged.
    EXPECT_THROW(_jpeg(paths[0], 2560, 92), ImageError);
}

// The header is whole, so the damage shows only once the picture is decoded for its JPEG.
TEST_F(ImagePacking, AHeavyPictureCutShortTravelsUnchanged) {
    noise_jpeg(file("whole.jpg"), 600, 400, 95);
    const std::string whole = read_file(file("whole.jpg"));
    write_file(file("cut.jpg"), whole.substr(0, whole.size() - 2000));
    // Decoding succeeds because libvips reads pixels lazily; writing the JPEG below is what pulls
    // them and hits the missing end.
    EXPECT_NO_THROW(util::image::Picture::decode(read_file(file("cut.jpg"))));
    EXPECT_THROW(_jpeg(file("cut.jpg"), 2560, 92), ImageError);

    const std::vector<std::string> paths{file("cut.jpg"), file("whole.jpg")};
    const std::string first_step = _jpeg(paths[1], 2560, 92);
    // The cut file at its own size plus the whole one after the first step, so the budget is met
    // exactly if the damaged file is passed through.
    const auto budget = static_cast<std::int64_t>(whole.size() - 2000 + first_step.size());
    // Both over their share.
    ASSERT_GT(static_cast<double>(whole.size() - 2000), static_cast<double>(budget) / 2);
    const auto [atts, packed] = ref_attachments(paths, budget);
    EXPECT_TRUE(packed);
    EXPECT_EQ(atts[0].filename, "cut.jpg");
    EXPECT_EQ(decoded(atts[0]), read_file(paths[0]));
    EXPECT_EQ(atts[1].filename, "whole.jpg");
    EXPECT_EQ(decoded(atts[1]), first_step);
}

TEST_F(ImagePacking, AMissingFileIsAFileError) {
    // Unlike an unreadable picture, a missing file is not passed over: the filesystem error
    // reaches the caller.
    EXPECT_THROW(ref_attachments({file("gone.png")}, 100), fs::filesystem_error);
}

TEST_F(ImagePacking, TransparencyTurnsWhite) {
    half_transparent_png(file("half.png"), 64, 32);
    const std::string jpeg = _jpeg(file("half.png"), 2560, 92);
    EXPECT_EQ(util::image::sniff(jpeg), "jpeg");
    // The halves meet at x = 32, so x = 8 and x = 56 are well inside them. The left one was
    // transparent red, and dropping the alpha without blending would show red instead of white.
    // The limits of 245 and 10 leave room for JPEG loss.
    const auto left = colour_at(jpeg, 8, 16);
    const auto right = colour_at(jpeg, 56, 16);
    for (int c : left)
        EXPECT_GE(c, 245);
    EXPECT_LE(right[0], 10);
    EXPECT_GE(right[2], 245);
}

TEST_F(ImagePacking, TheExifOrientationTurnsThePixels) {
    // Orientation 6 asks for a quarter turn clockwise, so 200x100 becomes 100x200 and the left
    // edge moves to the top.
    two_colour_jpeg(file("turned.jpg"), 200, 100, 6);
    const std::string jpeg = _jpeg(file("turned.jpg"), 2560, 92);
    const Decoded size = decoded_size(jpeg);
    EXPECT_EQ(size.width, 100);
    EXPECT_EQ(size.height, 200);
    EXPECT_GE(colour_at(jpeg, 50, 30)[0], 200);  // the red half is on top now
    EXPECT_GE(colour_at(jpeg, 50, 170)[2], 200);
    // The decoder has to report the turned size too, not the one stored in the file.
    const auto picture = util::image::Picture::decode(read_file(file("turned.jpg")));
    EXPECT_EQ(picture.width(), 100);
    EXPECT_EQ(picture.height(), 200);

    // Orientation 3 is a half turn, which keeps the size at 200x100, so only the colours can show
    // whether it was applied.
    two_colour_jpeg(file("upside.jpg"), 200, 100, 3);
    const std::string upside = _jpeg(file("upside.jpg"), 2560, 92);
    EXPECT_GE(colour_at(upside, 170, 50)[0], 200);  // red went right
}

TEST_F(ImagePacking, ShrinksToTheBoxAndNeverEnlarges) {
    noise_jpeg(file("wide.jpg"), 3000, 1000, 80);
    const Decoded wide = decoded_size(_jpeg(file("wide.jpg"), 1024, 75));
    EXPECT_EQ(wide.width, 1024);
    // 1000 * 1024 / 3000 is 341.33; the tolerance of 1 allows either way of rounding.
    EXPECT_NEAR(wide.height, 341, 1);
    EXPECT_EQ(wide.bands, 3);

    // Already within the 768 box on both sides, so the size has to stay 500x300.
    noise_png(file("small.png"), 500, 300, true);
    const Decoded small = decoded_size(_jpeg(file("small.png"), 768, 70));
    EXPECT_EQ(small.width, 500);
    EXPECT_EQ(small.height, 300);
}

TEST(ImageMime, FollowsTheExtensionInAnyCase) {
    EXPECT_EQ(engine::muse::image_mime("a.JPEG"), "image/jpeg");
    EXPECT_EQ(engine::muse::image_mime("a.webp"), "image/webp");
    EXPECT_EQ(engine::muse::image_mime("a.Bmp"), "image/bmp");
    // An unknown extension gets the same fallback as a name without one.
    EXPECT_EQ(engine::muse::image_mime("a.raw"), "image/png");
    EXPECT_EQ(engine::muse::image_mime("noext"), "image/png");
}

}  // namespace
}  // namespace corvane::test
