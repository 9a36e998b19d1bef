// Downloading result files piece by piece through the page, into memory or into a file.
#include "engine/muse/download.hpp"
#include "ops_fixture.hpp"
#include "util/clock.hpp"

#include <boost/json/parse.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace corvane::test {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using engine::muse::GenerationError;
using engine::muse::SLICE;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class Downloading : public MuseOperations {
protected:
    // A finished conversation's one file, padded to `bytes`, whose size the service misstates
    // by `lie`.
    engine::muse::MediaItem made_file(std::int64_t bytes, std::int64_t lie = 0) {
        queue(json::array{json::object{
            {"run", 0},
            {"files",
             json::array{json::object{{"kind", "video"}, {"bytes", bytes}, {"size_lie", lie}}}}}});
        const std::string id = run(client_->submit("video", "biển", "16:9", {}));
        const auto media = run(client_->wait_result(wait_for(id, "video", 60)));
        // An ASSERT cannot be used in a function that returns a value. If the list is empty, at()
        // throws and the test still ends here.
        EXPECT_EQ(media.size(), 1u);
        return media.at(0);
    }

    // "offset+length:sent" of every piece read.
    std::vector<std::string> pieces() const {
        // In "4194304+2097152:0", 2097152 bytes were asked for at offset 4194304 and none came
        // back. The log keeps growing through a test, so after several downloads the counts must
        // be doubled or compared with an earlier count.
        std::vector<std::string> out;
        for (const auto& s : logged("slice")) {
            out.push_back(std::to_string(s.at("offset").as_int64()) + "+" +
                          std::to_string(s.at("length").as_int64()) + ":" +
                          std::to_string(s.at("sent").as_int64()));
        }
        return out;
    }

    // Holds nothing but download targets, so counting its entries reveals leftover partial files.
    TempDir target_;
};

TEST_F(Downloading, FiveMebibytesTakeThreePiecesAndArriveWhole) {
    util::clock::set_scale(0.2);
    const auto file = made_file(5 << 20);
    // The bounds below keep the size from 5242880 up to, but not including, 6291456 bytes, which
    // is what makes it exactly three pieces.
    const std::int64_t size = *file.bytes;
    ASSERT_GE(size, 5 << 20);
    ASSERT_LT(size, 3 * SLICE);

    const std::string content = run(client_->download(file.path));
    EXPECT_EQ(content, workspace_file(file.path));
    // Two full pieces cover 4194304 bytes. For a file of exactly 5 MiB the third then carries
    // 1048576.
    const std::string last = std::to_string(size - 2 * SLICE);
    // The last request still asks for a full piece, not for the remainder; the shorter answer is
    // what shows the end of the file.
    EXPECT_THAT(pieces(), ElementsAre("0+2097152:2097152", "2097152+2097152:2097152",
                                      "4194304+2097152:" + last));
    EXPECT_EQ(logged("close").size(), 1u);

    run(client_->download_to(file.path, target_ / "kết quả.mp4"));
    EXPECT_EQ(read_file(target_ / "kết quả.mp4"), content);
    // A single entry means that no temporary file was left beside the result.
    EXPECT_EQ(std::distance(fs::directory_iterator(target_.path()), fs::directory_iterator()), 1);
    // Never over another file.
    EXPECT_THROW(run(client_->download_to(file.path, target_ / "kết quả.mp4")),
                 fs::filesystem_error);
    EXPECT_EQ(std::distance(fs::directory_iterator(target_.path()), fs::directory_iterator()), 1);
}

TEST_F(Downloading, AFileOfWholePiecesIsReadOncePastItsEnd) {
    util::clock::set_scale(0.2);
    const auto file = made_file(2 * SLICE);
    ASSERT_EQ(*file.bytes, 2 * SLICE);
    EXPECT_EQ(run(client_->download(file.path)), workspace_file(file.path));
    // Both pieces come back full, so neither shows that the file ends there. The third read,
    // answered with 0 bytes, does.
    EXPECT_THAT(pieces(),
                ElementsAre("0+2097152:2097152", "2097152+2097152:2097152", "4194304+2097152:0"));
    EXPECT_EQ(logged("close").size(), 1u);
}

struct LieCase {
    const char* name;
    std::int64_t bytes;
    // Added to the true size to give the size the service states; a negative value makes the file
    // longer than stated.
    std::int64_t lie;
    std::size_t pieces;  // read before the download stops
};

void PrintTo(const LieCase& c, std::ostream* out) {
    *out << c.name;
}

class LyingSize : public Downloading, public ::testing::WithParamInterface<LieCase> {};

TEST_P(LyingSize, IsMissingDataAfterTheFileIsClosed) {
    const LieCase& c = GetParam();
    util::clock::set_scale(0.2);
    const auto file = made_file(c.bytes, c.lie);
    // The first pass downloads into memory, the second into a file. Both must fail the same way,
    // which is why the counts after the loop are twice those of one download.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            if (attempt == 0) {
                run(client_->download(file.path));
            } else {
                run(client_->download_to(file.path, target_ / "x.mp4"));
            }
            ADD_FAILURE() << "downloaded";
        } catch (const GenerationError& error) {
            EXPECT_STREQ(error.what(), "Tải file bị thiếu dữ liệu");
        }
    }
    EXPECT_EQ(pieces().size(), 2 * c.pieces);
    EXPECT_EQ(logged("close").size(), 2u);
    // A failed download must not leave a partial file in the target directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(target_.path()), fs::directory_iterator()), 0);
}

// Taking files at their padded size, "ALittleLonger" holds 3145728 bytes but states 3146728: the
// second piece brings 1048576 where 1049576 were due. "Shorter" holds 2097157 but states 2097147,
// so the first full piece of 2097152 already exceeds it. "LongerThanTwoWholePieces" states
// 4194304, and the third read still brings 1000 bytes.
INSTANTIATE_TEST_SUITE_P(
    Muse, LyingSize,
    ::testing::Values(LieCase{"ALittleLonger", 3 << 20, 1000, 2},
                      // A short piece before the end stops the reading there.
                      LieCase{"MuchLonger", 1 << 20, 3 << 20, 1},
                      LieCase{"Shorter", (2 << 20) + 5, -10, 1},
                      // Every piece comes back full: only a read past the said end shows
                      // that the file goes on.
                      LieCase{"LongerThanTwoWholePieces", 2 * SLICE + 1000, -1000, 3},
                      LieCase{"LongerThanAnEmptyFile", SLICE / 2, -SLICE / 2, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Downloading, APieceOfAnyOtherLengthThanAskedOrAFailingCallIsNoFile) {
    util::clock::set_scale(0.2);
    const auto file = made_file(SLICE + 1000);
    // Between one and two pieces long, so an undisturbed download takes two reads and a fault in
    // the first shows as a count of 1.
    ASSERT_GT(*file.bytes, SLICE);
    ASSERT_LT(*file.bytes, 2 * SLICE);
    struct Case {
        const char* faults;
        const char* error;
        std::size_t pieces;
    };
    // A failing read still leads to a close, and the read's own error is the one reported. With
    // "close_error" both pieces have arrived, yet the download fails all the same.
    const Case cases[] = {
        // The long first piece carries the whole file: the bytes add up, yet it is not the
        // piece that was asked for.
        {R"(["long_piece"])", "Tải file bị thiếu dữ liệu", 1},
        {R"(["short_piece"])", "Tải file bị thiếu dữ liệu", 1},
        {R"(["slice_error"])", "Muse: từ chối rawSlice (HTTP 500): Muse lỗi khi đọc tệp", 1},
        {R"(["close_error"])", "Muse: từ chối rawClose (HTTP 500): Muse lỗi khi đóng tệp", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        // The logs carry over from case to case, so each case is judged by the difference from
        // these counts.
        const auto before_pieces = pieces().size();
        const auto before_closes = logged("close").size();
        configure({{"file_faults", json::parse(c.faults)}});
        // Stays in place if nothing is thrown, so an unexpected success shows up as a mismatch
        // below.
        std::string error = "(downloaded)";
        try {
            run(client_->download(file.path));
        } catch (const std::exception& failure) {
            error = failure.what();
        }
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(pieces().size() - before_pieces, c.pieces);
        // One close per attempt, also when the close itself is what fails: it is not repeated.
        EXPECT_EQ(logged("close").size() - before_closes, 1u);
    }
    // With the faults spent, the file comes whole.
    EXPECT_EQ(run(client_->download(file.path)), workspace_file(file.path));
}

TEST_F(Downloading, APageClaimingAnImpossibleSizeIsRefusedAndClosed) {
    const auto file = made_file(1000);
    // The init capture takes the current source before the new one replaces it. The appended
    // assignments run after the original helper and so override its functions.
    client_->set_helper_source([source = client_->helper_source()] {
        // 2 ** 40 bytes is 1 TiB. The size has to be refused before any piece is read.
        return source() +
               "\nwindow.__cv.rawOpen = async () => ({id: 7, size: 2 ** 40});"
               "\nwindow.__cv.rawClose = async (id) => { window.__closed = id; };";
    });
    try {
        run(client_->download(file.path));
        ADD_FAILURE() << "downloaded";
    } catch (const GenerationError& error) {
        EXPECT_STREQ(error.what(),
                     "Trang Muse trả về dữ liệu không đúng dạng: kích thước tệp không hợp lệ");
    }
    // 7 is the handle given by the overridden rawOpen: refusing the size must still close what was
    // opened.
    EXPECT_EQ(js("window.__closed"), json::value(7));
    EXPECT_THAT(pieces(), IsEmpty());
}

// Later calls to the page are script text with the handle written into it. A string such as '1);
// alert(1' would end the call early and start another, so a handle that is not a whole number has
// to be rejected before the next call is built.
TEST_F(Downloading, AHandleThatIsNoWholeNumberIsNeverWrittenBack) {
    const auto file = made_file(1000);
    client_->set_helper_source([source = client_->helper_source()] {
        return source() + "\nwindow.__cv.rawOpen = async () => ({id: '1); alert(1', size: 10});";
    });
    EXPECT_THROW(run(client_->download(file.path)), GenerationError);
    EXPECT_THAT(pieces(), IsEmpty());
}

}  // namespace
}  // namespace corvane::test
