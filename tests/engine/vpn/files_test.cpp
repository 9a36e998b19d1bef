/*
 * Tests how the extension's files get onto the disk: when a copy is downloaded, when the present
 * one is kept, and which packages are refused. Each test puts the extension folder and the store
 * into a known state, calls ensure() and compares the files, the log lines and the store's
 * requests. The age of a copy is the modification time of its ".downloaded" stamp, so tests set
 * that time instead of waiting. A failed refresh is a log line when an old copy exists and an
 * Error when none does.
 */
#include "engine/vpn/vpn.hpp"

#include "support/packages.hpp"
#include "support/store_fixture.hpp"
#include "support/store_server.hpp"
#include "util/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

namespace corvane::engine::vpn {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Some kilobytes that do not compress, so the logged size is not 0.
std::string noise(std::size_t size) {
    // A fixed seed gives the same bytes, and so the same package content, on every run.
    std::mt19937 random(7);
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(random());
    return bytes;
}

std::string package_with(std::vector<test::ZipEntry> entries) {
    // Signed with the key whose id the store expects, so such a package can be refused only for
    // what is in it.
    return test::make_crx3(test::make_zip(entries), test::developer_key());
}

class EnsureFiles : public test::InstallTest {
protected:
    void SetUp() override {
        InstallTest::SetUp();
        auto entries = test::small_extension();
        // Brings the package above 5000 bytes, which makes the logged size at least 4 KB.
        entries.push_back({"panel/logo.png", noise(5000)});
        package_ = package_with(entries);
        store_.serve(package_);
    }

    fs::path ensure(std::string_view chrome_ver = "140.0.1") {
        // Collects the log in lines_, which keeps growing over several calls unless a test clears
        // it.
        return _ensure_files(chrome_ver,
                             [this](const std::string& line) { lines_.push_back(line); });
    }

    std::string failure(std::string_view chrome_ver = "140.0.1") {
        try {
            ensure(chrome_ver);
        } catch (const Error& error) {
            return error.what();
        }
        return "no error";
    }

    // A copy on disk, as an earlier run left it, `age` seconds old (no stamp without one).
    void install_old_copy(std::optional<double> age) {
        write_file(EXT_DIR() / "manifest.json", kOldManifest);
        // Without an age the manifest stands alone, as a copy whose download time is unknown.
        if (age) stamp_age(*age);
    }

    void stamp_age(double seconds) {
        const fs::path stamp = EXT_DIR() / ".downloaded";
        // The text is a filler written when there is no stamp yet; the age is carried by the file
        // time set below.
        if (!fs::exists(stamp)) write_file(stamp, "1.0");
        const auto age = std::chrono::duration_cast<fs::file_time_type::duration>(
            std::chrono::duration<double>(seconds));
        // A negative age lands in the future: -3600 puts the stamp one hour ahead.
        fs::last_write_time(stamp, fs::file_time_type::clock::now() - age);
    }

    // Differs from the manifest in the served package, so comparing the two tells whether the copy
    // was replaced.
    static constexpr const char* kOldManifest = R"({"name": "old copy"})";
    test::StoreServer store_{test::developer_key().extension_id()};
    std::string package_;
    std::vector<std::string> lines_;
};

TEST_F(EnsureFiles, FirstCallDownloadsThroughTheStoreRedirect) {
    EXPECT_EQ(ensure(), EXT_DIR());
    EXPECT_EQ(EXT_DIR(), p().DATA / "extensions" / "touchvpn");

    EXPECT_TRUE(fs::is_regular_file(EXT_DIR() / "panel" / "logo.png"));
    // The stamp's text is the download time in seconds; a minute of slack covers a slow run.
    const double stamped = std::stod(read_file(EXT_DIR() / ".downloaded"));
    EXPECT_NEAR(stamped, util::clock::now(), 60);
    EXPECT_EQ(lines_, std::vector<std::string>{"[VPN] Đã tải Touch VPN từ Chrome Web Store (" +
                                               std::to_string(package_.size() / 1024) + " KB)"});
    ASSERT_GE(package_.size(), 5000u);

    const auto requests = store_.http.requests();
    // One request to the update address and one to the file it redirects to.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target,
              "/service/update2/crx?response=redirect&prodversion=140.0.1&acceptformat=crx2,crx3"
              "&x=id%3D" +
                  test::developer_key().extension_id() + "%26uc");
    EXPECT_EQ(requests[0].header("User-Agent"), "Mozilla/5.0");
    EXPECT_EQ(requests[1].target, "/files/touchvpn.crx");
}

TEST_F(EnsureFiles, FreshCopyIsUsedWithoutTheNetwork) {
    ensure();
    lines_.clear();
    // The first call left a new stamp, so this one returns the folder without a download or a log
    // line.
    EXPECT_EQ(ensure(), EXT_DIR());
    EXPECT_EQ(store_.downloads(), 1u);
    EXPECT_TRUE(lines_.empty());
}

TEST_F(EnsureFiles, StampAgeDecidesWhetherToDownload) {
    // The limit itself counts as old. The first case stays one second below it, which is the time
    // ensure() has to read the stamp. A future stamp counts as fresh, a missing one as stale.
    const struct {
        const char* what;
        std::optional<double> age;
        std::size_t downloads;
    } cases[] = {
        {"a second younger than the refresh period", REFRESH - 1, 0},
        {"exactly the refresh period", REFRESH, 1},
        {"older", REFRESH * 3, 1},
        {"in the future", -3600, 0},
        {"no stamp", std::nullopt, 1},
    };
    for (const auto& c : cases) {
        // Clears what the case before left, above all its stamp, which would give "no stamp" a
        // stamp.
        fs::remove_all(EXT_DIR());
        install_old_copy(c.age);
        // The store counts over the whole test, so each case looks at the difference.
        const std::size_t before = store_.downloads();
        EXPECT_EQ(ensure(), EXT_DIR()) << c.what;
        EXPECT_EQ(store_.downloads() - before, c.downloads) << c.what;
        const bool replaced = read_file(EXT_DIR() / "manifest.json") != kOldManifest;
        EXPECT_EQ(replaced, c.downloads == 1) << c.what;
    }
}

TEST_F(EnsureFiles, WithoutCopyOrStoreTheErrorNamesTheCause) {
    store_.go_away();
    const std::string error = failure();
    EXPECT_TRUE(error.starts_with("Không tải được Touch VPN: ")) << error;
    EXPECT_GT(error.size(), std::string("Không tải được Touch VPN: ").size());
    // A failed first download must not leave a manifest that a later call would take for a copy.
    EXPECT_FALSE(fs::exists(EXT_DIR() / "manifest.json"));
    EXPECT_TRUE(lines_.empty());
}

TEST_F(EnsureFiles, StaleCopyServesWhileTheStoreIsDown) {
    // No stamp forces a download attempt, which fails as the store is gone.
    install_old_copy(std::nullopt);
    store_.go_away();
    EXPECT_EQ(ensure(), EXT_DIR());
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_TRUE(lines_[0].starts_with("[VPN] Không tải được bản mới, dùng bản đã có: "))
        << lines_[0];
    EXPECT_EQ(read_file(EXT_DIR() / "manifest.json"), kOldManifest);
    // Still no stamp after the failure, so the old copy is not taken for fresh and the next call
    // tries again.
    EXPECT_FALSE(fs::exists(EXT_DIR() / ".downloaded"));
}

TEST_F(EnsureFiles, TamperedPackagesAreRefusedAndTheOldCopyKept) {
    const std::string zip = test::make_zip(test::small_extension());
    std::string flipped = package_;
    // Flips the lowest bit of one byte 40 from the end. The archive is the last part of a package,
    // so signed content changes while the header stays whole.
    flipped[flipped.size() - 40] ^= 0x01;
    // Its package carries a valid signature but another id, so it is refused for the id and not
    // for the signature.
    const test::SigningKey stranger;
    const struct {
        const char* what;
        std::string package;
        std::string reason;
    } cases[] = {
        {"one flipped byte", flipped, "Chữ ký của gói tiện ích không hợp lệ"},
        {"wrong id", test::make_crx3(zip, stranger), "Gói tiện ích không phải Touch VPN"},
        {"parent step", package_with({{"manifest.json", "{}"}, {"../evil", "x"}}),
         "Gói tiện ích có đường dẫn ra ngoài thư mục: ../evil"},
        {"symlink", package_with({{"manifest.json", "{}"}, {"panel", "/", true}}),
         "Gói tiện ích có liên kết hoặc tệp đặc biệt: panel"},
    };
    for (const auto& c : cases) {
        fs::remove_all(EXT_DIR());
        // Ten seconds past the limit, so every case does try the served package.
        install_old_copy(REFRESH + 10);
        const auto stamped = fs::last_write_time(EXT_DIR() / ".downloaded");
        store_.serve(c.package);
        lines_.clear();

        EXPECT_EQ(ensure(), EXT_DIR()) << c.what;
        ASSERT_EQ(lines_.size(), 1u) << c.what;
        // The reason is compared too, so a package refused by some other check would fail its
        // case.
        EXPECT_TRUE(
            lines_[0].starts_with("[VPN] Không tải được bản mới, dùng bản đã có: " + c.reason))
            << lines_[0];
        EXPECT_EQ(read_file(EXT_DIR() / "manifest.json"), kOldManifest) << c.what;
        // An unchanged stamp keeps the old copy stale, so the next call tries the store again.
        EXPECT_EQ(fs::last_write_time(EXT_DIR() / ".downloaded"), stamped) << c.what;
        // "../evil" would be written next to the extension folder, so that is where to look for
        // it.
        EXPECT_FALSE(fs::exists(EXT_DIR().parent_path() / "evil")) << c.what;
        // No second folder may stay behind beside the kept copy.
        EXPECT_FALSE(fs::exists(EXT_DIR().parent_path() / "touchvpn.old")) << c.what;
    }
}

TEST_F(EnsureFiles, ErrorStatusAndPlainHttpAreFailures) {
    test::LoopbackServer plain;
    // Would hand out a good package if asked, so a failure cannot come from the content.
    plain.handle([this](const test::Received&) { return test::Reply{200, {}, package_}; });
    const struct {
        const char* what;
        std::string base;
    } cases[] = {
        {"not found", store_.http.url("/nowhere")},
        {"plain http", plain.url("")},
    };
    for (const auto& c : cases) {
        // Points the download at this case's address while the expected id stays the right one.
        set_store_for_tests(c.base, test::developer_key().extension_id());
        const std::string error = failure();
        EXPECT_TRUE(error.starts_with("Không tải được Touch VPN: ")) << c.what << ": " << error;
        EXPECT_FALSE(fs::exists(EXT_DIR() / "manifest.json")) << c.what;
    }
    // The plain address is refused before a request is sent, not after a look at the answer.
    EXPECT_TRUE(plain.requests().empty());
}

}  // namespace
}  // namespace corvane::engine::vpn
