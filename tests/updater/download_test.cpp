/*
 * Downloads published updates from a local server into the stage folder and checks the staged
 * files, the progress and the way each failure ends. The usual path is publish, check(),
 * start_download() and then waiting until the background thread has settled in "ready" or "error".
 * Replies can be held back at a named gate, which lets a test look at a download while it is still
 * running. A stage counts as complete once manifest.json is in it, so the tests of broken or
 * interrupted downloads look for its absence.
 */
#include "updater/download.hpp"

#include "support/update_fixture.hpp"
#include "util/gzip.hpp"

#include <chrono>
#include <random>
#include <thread>

namespace corvane::updater {
namespace {

using test::UpdateTest;

// Bytes that gzip cannot shrink, so the packed file is as large as the content.
std::string incompressible(std::size_t size) {
    // The fixed seed yields the same bytes, and so the same hash and packed size, in every run.
    std::mt19937 random(7);
    std::string bytes(size, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(random());
    return bytes;
}

std::vector<std::string> staged_names(const fs::path& stage) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(stage)) {
        if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), stage).string());
    }
    // Directory iteration has no defined order, so the names are sorted to be comparable.
    std::sort(names.begin(), names.end());
    return names;
}

class Download : public UpdateTest {
protected:
    // Requests for the manifest are left out, so the count tells how many packed files were
    // fetched.
    std::size_t file_requests() const {
        std::size_t count = 0;
        for (const auto& request : server_.http.requests()) {
            if (request.target.rfind("/files/", 0) == 0) ++count;
        }
        return count;
    }
    // Downloads the published update and returns how it ended.
    UpdateState download_published() {
        Updater updater(config());
        // start_download() needs the finding that check() stores. The Updater lives only for this
        // call, so repeated calls share no state except the folder and the server.
        EXPECT_TRUE(updater.check().available);
        updater.start_download();
        return wait_until_settled(updater);
    }
};

// Each file stands for one case: equal, other size, same size with other bytes, a folder in the
// file's place, and absent.
TEST_F(Download, OnlyFilesThatDifferAreChanged) {
    install_file("same.txt", "same");
    install_file("resized.txt", "longer content");
    // "abcd" and "wxyz" are both four bytes long, so a comparison of sizes alone would miss this
    // change.
    install_file("edited.txt", "abcd");
    fs::create_directories(install_.path() / "folder.txt");
    const auto manifest =
        read_manifest(boost::json::serialize(publish("0.3.23", {{"same.txt", "same"},
                                                                {"resized.txt", "short"},
                                                                {"edited.txt", "wxyz"},
                                                                {"folder.txt", "file"},
                                                                {"absent/new.txt", "new"}})),
                      key_.public_key);
    std::vector<std::string> changed;
    for (const auto& file : changed_files(manifest, install_.path()))
        changed.push_back(file.path);
    // The result follows the order of the manifest and is not sorted: resized.txt comes before
    // edited.txt.
    EXPECT_EQ(changed, (std::vector<std::string>{"resized.txt", "edited.txt", "folder.txt",
                                                 "absent/new.txt"}));
}

TEST_F(Download, NothingChangedMakesNoRequestAndStagesAnEmptyList) {
    install_file("app.bin", "current");
    publish("0.3.23", {{"app.bin", "current"}});
    const auto state = download_published();
    EXPECT_EQ(state.state, "ready");
    EXPECT_EQ(state.progress, 100);
    EXPECT_EQ(state.message, "Đã tải xong bản 0.3.23 (0 file)");
    EXPECT_EQ(file_requests(), 0u);
    const fs::path stage = install_.path() / "data" / "update";
    EXPECT_EQ(staged_names(stage),
              (std::vector<std::string>{"manifest.json", std::string(SIGNED_MANIFEST)}));
    // The two lists differ in purpose: files holds what must be replaced, here nothing, and all
    // holds everything the version ships.
    EXPECT_EQ(test::read_file(stage / "manifest.json"),
              R"({"version": "0.3.23", "files": [], "all": ["app.bin"]})");
}

TEST_F(Download, StagesChangedFilesWithProgress) {
    const std::string big = incompressible(3 << 20);
    install_file("keep.txt", "kept");
    const auto manifest = publish(
        "0.3.23", {{"keep.txt", "kept"}, {"lib/thư viện.so", big}, {"new/readme.txt", "đọc"}});
    // The big file stops half way until the test has seen the progress of that half.
    const std::string packed = util::gzip(big);
    const auto half = packed.size() / 2;
    // This replaces the reply that publish set up: the server sends the first half of the packed
    // bytes and then waits for the gate "half".
    server_.serve("/files/" + test::sha256_hex(big) + ".gz",
                  test::Reply{200, {}, packed, false, half, "half"});
    // Progress is measured in packed bytes over all files to fetch, so keep.txt does not count.
    const std::uint64_t total = packed.size() + util::gzip("đọc").size();
    // Integer division rounds down: half of the big file over a total slightly larger than that
    // file is just under 50 percent, so 49 is expected.
    const int expected = static_cast<int>(half * 100 / total);

    Updater updater(config());
    ASSERT_TRUE(updater.check().available);
    updater.start_download();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    UpdateState seen;
    // Progress arrives from another thread, so it is polled. The deadline of 60 seconds turns a
    // stalled download into a failed comparison instead of an endless loop.
    do {
        seen = updater.state();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (seen.progress < expected && std::chrono::steady_clock::now() < give_up);
    EXPECT_EQ(seen.state, "downloading");
    EXPECT_EQ(seen.progress, expected);
    // The message shows the file name without its folder lib.
    EXPECT_EQ(seen.message, "Đang tải thư viện.so…");
    // Opened only after the checks above; earlier, the download could run past the expected value
    // before it was seen.
    server_.http.open_gate("half");

    const auto state = wait_until_settled(updater);
    EXPECT_EQ(state.state, "ready") << state.message;
    EXPECT_EQ(state.progress, 100);
    EXPECT_EQ(state.message, "Đã tải xong bản 0.3.23 (2 file)");
    const fs::path stage = install_.path() / "data" / "update";
    EXPECT_EQ(test::read_file(stage / "lib" / "thư viện.so"), big);
    EXPECT_EQ(test::read_file(stage / "new" / "readme.txt"), "đọc");
    // The packed file is only an intermediate step and must not remain beside the unpacked one.
    EXPECT_FALSE(fs::exists(stage / "lib" / "thư viện.so.gz"));
    EXPECT_EQ(test::read_file(stage / "manifest.json"),
              R"({"version": "0.3.23", "files": ["lib/th\u01b0 vi\u1ec7n.so", "new/readme.txt"], )"
              R"("all": ["keep.txt", "lib/th\u01b0 vi\u1ec7n.so", "new/readme.txt"]})");
    EXPECT_EQ(read_manifest(test::read_file(stage / SIGNED_MANIFEST), key_.public_key).raw,
              manifest);
    // Two files were fetched: the unchanged keep.txt was not requested.
    EXPECT_EQ(file_requests(), 2u);
}

TEST_F(Download, ABrokenFileEndsInErrorWithoutAStagedManifest) {
    const std::string content = "the real content";
    publish("0.3.23", {{"lib/a.so", content}});
    // The false content is as long as the real one, 16 bytes, and unpacks without error, so only
    // its hash gives it away.
    server_.serve("/files/" + test::sha256_hex(content) + ".gz",
                  test::Reply{200, {}, util::gzip("the fake content")});
    const auto state = download_published();
    EXPECT_EQ(state.state, "error");
    EXPECT_EQ(state.message, "Tải bản cập nhật lỗi: File tải về bị hỏng: lib/a.so");
    EXPECT_FALSE(fs::exists(install_.path() / "data" / "update" / "manifest.json"));
}

// One faulty reply, with a label for test output and a part of the message that the download must
// end with.
struct BadServing {
    const char* name;
    test::Reply reply;
    const char* message;
};

TEST_F(Download, OversizedAndBrokenDownloadsAreRefused) {
    const std::string content(1000, 'x');
    // Four MiB of zeros pack into a few kilobytes but unpack far beyond the 1000 bytes declared,
    // so the limit must apply during unpacking too.
    const std::string bomb = util::gzip(std::string(4 << 20, '\0'));
    // One byte more than the packed size plus kSizeSlack, the smallest excess over that sum.
    const std::string over(util::gzip(content).size() + kSizeSlack + 1, 'x');
    // The two oversized cases send the same bytes, once with their length announced and once
    // streamed, so the limit cannot rely on the announcement alone.
    const std::vector<BadServing> cases = {
        {"gzip bomb",
         {200, {}, bomb},
         "Tải bản cập nhật lỗi: File giải nén lớn hơn khai báo: app.bin.gz"},
        {"announced too large", {200, {}, over}, "vượt quá giới hạn"},
        {"streamed too large", {200, {}, over, true}, "vượt quá giới hạn"},
        {"not gzip",
         {200, {}, "plain text, not gzip"},
         "Tải bản cập nhật lỗi: File nén bị hỏng: app.bin.gz"},
        {"cut short",
         {200, {}, util::gzip(content).substr(0, 20)},
         "Tải bản cập nhật lỗi: File nén bị hỏng: app.bin.gz"},
        {"missing", {404}, "Tải bản cập nhật lỗi: Máy chủ localhost trả về lỗi HTTP 404"},
    };
    publish("0.3.23", {{"app.bin", content}});
    for (const auto& c : cases) {
        // Only the file reply changes from case to case; the signed manifest stays valid, so each
        // error comes from the download itself.
        server_.serve("/files/" + test::sha256_hex(content) + ".gz", c.reply);
        const auto state = download_published();
        EXPECT_EQ(state.state, "error") << c.name;
        EXPECT_NE(state.message.find(c.message), std::string::npos)
            << c.name << ": " << state.message;
        EXPECT_FALSE(fs::exists(install_.path() / "data" / "update" / "manifest.json")) << c.name;
    }
}

TEST_F(Download, MoreThanTheDiskHoldsIsRefusedBeforeAnyRequest) {
    auto manifest = publish("0.3.23", {{"app.bin", "x"}});
    // The declared size becomes 2^60 bytes, more than the disk has free. Signing again keeps the
    // manifest acceptable, so the space check is what stops it.
    manifest["files"].as_array()[0].as_object()["size"] = std::uint64_t{1} << 60;
    test::sign(manifest, key_);
    server_.serve_manifest(manifest);
    const auto state = download_published();
    EXPECT_EQ(state.state, "error");
    EXPECT_EQ(state.message.rfind("Tải bản cập nhật lỗi: Không đủ chỗ trống trên ổ đĩa: cần ", 0),
              0u)
        << state.message;
    // The refusal rests on the declared size alone, before the file is requested.
    EXPECT_EQ(file_requests(), 0u);
}

TEST_F(Download, StartingNeedsAFindingAndAWritableFolder) {
    Updater updater(config());
    // Without an earlier check() there is no finding, and the error is thrown to the caller
    // instead of being stored as the state.
    EXPECT_EQ(test::error_text([&] { updater.start_download(); }), "Chưa có bản mới để tải");
    EXPECT_EQ(updater.state().state, "idle");

    auto elsewhere = config();
    // The base folder does not exist, so nothing can be written there; checking still works, and
    // only the start of the download is refused.
    elsewhere.base = install_.path() / "not-there";
    Updater unwritable(elsewhere);
    publish("0.3.23", {{"app.bin", "x"}});
    ASSERT_TRUE(unwritable.check().available);
    EXPECT_EQ(test::error_text([&] { unwritable.start_download(); }),
              "Không ghi được vào thư mục app. Trên Mac: kéo app vào thư mục Applications rồi "
              "mở lại; trên Windows: đừng để app trong C:\\Program Files");
    EXPECT_EQ(unwritable.state().state, "idle");
}

TEST_F(Download, OneDownloadAtATime) {
    const std::string content = incompressible(100000);
    publish("0.3.23", {{"app.bin", content}});
    const std::string packed = util::gzip(content);
    server_.serve("/files/" + test::sha256_hex(content) + ".gz",
                  test::Reply{200, {}, packed, false, 10, "go"});
    Updater updater(config());
    ASSERT_TRUE(updater.check().available);
    updater.start_download();
    // The first request is for the manifest and the second for the file, so from here on the
    // download is certainly under way.
    ASSERT_TRUE(server_.http.wait_for_requests(2));
    updater.start_download();  // ignored while the first runs
    server_.http.open_gate("go");
    EXPECT_EQ(wait_until_settled(updater).state, "ready");
    // A single file request proves that the second start did not queue another download.
    EXPECT_EQ(file_requests(), 1u);

    updater.start_download();  // allowed again once settled: a fresh stage, fetched anew
    EXPECT_EQ(wait_until_settled(updater).state, "ready");
    EXPECT_EQ(file_requests(), 2u);
}

TEST_F(Download, ARunningDownloadStopsWithItsUpdater) {
    const std::string content = incompressible(100000);
    publish("0.3.23", {{"app.bin", content}});
    // This gate is never opened, so the download can end only by being stopped.
    server_.serve("/files/" + test::sha256_hex(content) + ".gz",
                  test::Reply{200, {}, util::gzip(content), false, 10, "never"});
    {
        Updater updater(config());
        ASSERT_TRUE(updater.check().available);
        updater.start_download();
        // Without this wait the Updater could be destroyed before the transfer has begun, and the
        // test would not cover a blocked one.
        ASSERT_TRUE(server_.http.wait_for_requests(2));
    }  // the download thread is stopped and joined here, with the server still holding back
    EXPECT_FALSE(fs::exists(install_.path() / "data" / "update" / "manifest.json"));
}

}  // namespace
}  // namespace corvane::updater
