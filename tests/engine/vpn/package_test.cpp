/*
 * Builds signed Chrome packages, whole or spoilt in one way, and checks what unpacking them leaves
 * on disk. The Unpack fixture makes the developer key's id the expected one; a test then feeds
 * _unpack a package and reads back the destination folder. A good package replaces the old copy, a
 * refused one must leave it untouched. Keys and the Chromium-made package are built once and
 * shared, while the expected id is a global setting that the fixture puts back. The last test
 * calls extract_zip directly to try its limits.
 */
#include "engine/vpn/vpn.hpp"
#include "engine/vpn/zip.hpp"

#include "support/packages.hpp"
#include "support/temp_dir.hpp"

#include <openssl/evp.h>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

namespace corvane::engine::vpn {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test::make_crx2;
using test::make_crx3;
using test::make_zip;
using test::read_file;
using test::SigningKey;
using test::small_extension;
using test::write_file;
using test::ZipEntry;

// Base64 takes 4 characters for every 3 bytes begun, so 4 bytes need 4 * ((4 + 2) / 3) = 8.
// EVP_EncodeBlock also writes a closing zero, which lands on the string's own terminator and is
// left out of the returned count.
std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    out.resize(static_cast<std::size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(out.data()),
        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()))));
    return out;
}

// Turns a refusal into its message so that a table can compare it. Only Error is caught; another
// exception type escapes and fails the test.
std::string error_of(std::string_view crx, const fs::path& dest) {
    try {
        _unpack(crx, dest);
    } catch (const Error& error) {
        return error.what();
    }
    return "no error";
}

const SigningKey& stranger() {
    static const SigningKey key;
    return key;
}

const SigningKey& ecdsa_key() {
    static const SigningKey key("ec");
    return key;
}

// The test extension as Chromium's own packer makes it, with the developer key.
const std::string& chromium_package() {
    // Declared before crx so that the folder exists when the packer runs. Both are static, so one
    // packing serves all the tests that ask.
    static test::TempDir work;
    static const std::string crx = [] {
        test::copy_test_extension(work / "vpn-extension");
        return test::chromium_pack(work / "vpn-extension", test::developer_key(), work.path());
    }();
    return crx;
}

std::string with_zip(const std::vector<ZipEntry>& entries) {
    return make_crx3(make_zip(entries), test::developer_key());
}

class Unpack : public ::testing::Test {
protected:
    // The developer key is new in each run of the program, so the expected id has to be set from
    // it; otherwise its packages would be refused as another extension.
    Unpack() { set_store_for_tests("https://localhost:1", test::developer_key().extension_id()); }
    ~Unpack() override { reset_store_for_tests(); }

    void install_old_copy() {
        fs::create_directories(dest_);
        write_file(dest_ / "manifest.json", kOldManifest);
        write_file(dest_ / "old.js", "old");
    }

    // Parses as strict JSON, so comments or a byte order mark left in the written manifest would
    // make it throw.
    json::object manifest() const {
        return json::parse(read_file(dest_ / "manifest.json")).as_object();
    }

    static constexpr const char* kOldManifest = R"({"name": "old"})";
    test::TempDir folder_;
    // Built from folder_, which therefore has to be declared first.
    const fs::path dest_ = folder_ / "extensions" / "touchvpn";
};

TEST_F(Unpack, ChromiumPackageGetsItsVerifiedKeyIntoTheManifest) {
    install_old_copy();
    _unpack(chromium_package(), dest_);

    const auto fields = manifest();
    EXPECT_EQ(fields.at("name"), "Touch VPN test panel");
    EXPECT_EQ(fields.at("key").as_string(), base64(test::developer_key().public_der()));
    const fs::path fixture = fs::path(CORVANE_SOURCE_ROOT) / "tests/fixtures/vpn-extension";
    EXPECT_EQ(read_file(dest_ / "panel" / "panel.js"), read_file(fixture / "panel" / "panel.js"));
    // The new copy replaces the folder instead of being merged into it, and neither working folder
    // beside it may remain.
    EXPECT_FALSE(fs::exists(dest_ / "old.js"));
    EXPECT_FALSE(fs::exists(folder_ / "extensions" / "touchvpn.tmp"));
    EXPECT_FALSE(fs::exists(folder_ / "extensions" / "touchvpn.old"));
}

TEST_F(Unpack, ManifestThatHasAKeyStaysAsItIs) {
    // The trailing comma and the comment would be lost if the manifest were parsed and written
    // again, so equal text shows it was not.
    const std::string text = R"({"name": "x", "key": "theirs", /* note */ })";
    _unpack(with_zip({{"manifest.json", text}}), dest_);
    EXPECT_EQ(read_file(dest_ / "manifest.json"), text);
}

TEST_F(Unpack, ManifestWithCommentsAndByteOrderMarkGetsTheKey) {
    _unpack(with_zip({{"manifest.json", "\xEF\xBB\xBF{\"name\": \"x\", // note\n}"}}), dest_);
    EXPECT_EQ(manifest().at("name").as_string(), "x");
    EXPECT_EQ(manifest().at("key").as_string(), base64(test::developer_key().public_der()));
}

TEST_F(Unpack, LeftoverExtractionFolderIsClearedFirst) {
    // If the extraction folder were reused as it is, leftover.js would end up in the new copy.
    write_file(folder_ / "extensions" / "touchvpn.tmp" / "leftover.js", "old run");
    _unpack(with_zip(small_extension()), dest_);
    EXPECT_TRUE(fs::is_regular_file(dest_ / "panel" / "index.html"));
    EXPECT_FALSE(fs::exists(dest_ / "leftover.js"));
}

TEST_F(Unpack, ExtraEcdsaProofThatVerifiesIsAccepted) {
    _unpack(make_crx3(make_zip(small_extension()), test::developer_key(), {&ecdsa_key()}), dest_);
    EXPECT_EQ(manifest().at("key").as_string(), base64(test::developer_key().public_der()));
}

TEST_F(Unpack, EveryVersionFieldButThreeReadsTheVersionTwoLayout) {
    for (const unsigned version : {2u, 4u, 0u}) {
        // A manifest from the round before must not be able to satisfy this one.
        fs::remove_all(dest_);
        _unpack(make_crx2(make_zip(small_extension("v" + std::to_string(version))),
                          test::developer_key(), version),
                dest_);
        EXPECT_EQ(manifest().at("name").as_string(), "v" + std::to_string(version));
    }
    // With version 3 the same bytes no longer fit: the key length stands where a CRX3 has its
    // header length.
    EXPECT_NE(error_of(make_crx2(make_zip(small_extension()), test::developer_key(), 3), dest_),
              "no error");
}

// Flips the lowest bit, so the byte is sure to change while the package keeps its length. The
// position must lie inside the string.
std::string flipped(std::string bytes, std::size_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
}

std::string truncated_v3() {
    // The header length says 255 but five bytes follow. The explicit 12 is needed because the
    // literal holds zero bytes, where a plain conversion would stop.
    return std::string("Cr24\x03\0\0\0\xff\0\0\0", 12).append("short");
}

std::string truncated_v2() {
    // Key and signature each claim 16 bytes, and only five are there.
    return std::string("Cr24\x02\0\0\0\x10\0\0\0\x10\0\0\0", 16).append("short");
}

std::string garbled_header() {
    // Both header bytes have their top bit set, so the number they begin is never finished.
    return std::string("Cr24\x03\0\0\0\x02\0\0\0\xff\xff", 14) + make_zip(small_extension());
}

// Where the archive's contents are at fault, the package is signed with the developer key,
// otherwise the signature check would refuse it first. Byte 400 of the Chromium package lies in
// the RSA signature: 12 bytes of prefix, 9 of field headers and a 294-byte key come before it, so
// it covers bytes 315 to 570.
TEST_F(Unpack, RefusedPackagesLeaveTheOldCopyAlone) {
    const std::string zip = make_zip(small_extension());
    const std::string crx2 = make_crx2(zip, test::developer_key());
    const struct {
        const char* what;
        std::string crx;
        std::string error;
    } cases[] = {
        {"zip without header", zip, "File tải về không phải tiện ích Chrome"},
        {"empty", "", "File tải về không phải tiện ích Chrome"},
        {"magic only", "Cr24", "Gói tiện ích bị cắt cụt"},
        {"v3 header past the end", truncated_v3(), "Gói tiện ích bị cắt cụt"},
        {"v2 key past the end", truncated_v2(), "Gói tiện ích bị cắt cụt"},
        {"garbled v3 header", garbled_header(), "Phần đầu gói tiện ích bị hỏng"},
        {"one byte flipped in the archive",
         flipped(chromium_package(), chromium_package().size() - 30),
         "Chữ ký của gói tiện ích không hợp lệ"},
        {"one byte flipped in the proof", flipped(chromium_package(), 400),
         "Chữ ký của gói tiện ích không hợp lệ"},
        {"v2 byte flipped", flipped(crx2, crx2.size() - 30),
         "Chữ ký của gói tiện ích không hợp lệ"},
        {"another extension", make_crx3(zip, stranger()),
         "Gói tiện ích không phải Touch VPN (mã " + stranger().extension_id() + ")"},
        {"another extension v2", make_crx2(zip, stranger()),
         "Gói tiện ích không phải Touch VPN (mã " + stranger().extension_id() + ")"},
        {"our id claimed by another key",
         make_crx3(zip, stranger(), {}, test::developer_key().extension_id()),
         "Gói tiện ích thiếu chữ ký của nhà phát triển"},
        {"RSA key in an ECDSA proof", make_crx3(zip, test::developer_key(), {&stranger()}),
         "Chữ ký của gói tiện ích không hợp lệ"},
        {"parent step", with_zip({{"manifest.json", "{}"}, {"../evil", "x"}}),
         "Gói tiện ích có đường dẫn ra ngoài thư mục: ../evil"},
        {"parent step inside", with_zip({{"manifest.json", "{}"}, {"panel/../../evil", "x"}}),
         "Gói tiện ích có đường dẫn ra ngoài thư mục: panel/../../evil"},
        {"backslash parent step", with_zip({{"manifest.json", "{}"}, {"panel\\..\\..\\evil", "x"}}),
         "Gói tiện ích có đường dẫn ra ngoài thư mục: panel\\..\\..\\evil"},
        {"absolute path", with_zip({{"manifest.json", "{}"}, {"/tmp/evil", "x"}}),
         "Gói tiện ích có đường dẫn tuyệt đối: /tmp/evil"},
        {"drive", with_zip({{"manifest.json", "{}"}, {"C:evil", "x"}}),
         "Gói tiện ích có đường dẫn tuyệt đối: C:evil"},
        {"symlink", with_zip({{"manifest.json", "{}"}, {"panel", "/etc", true}}),
         "Gói tiện ích có liên kết hoặc tệp đặc biệt: panel"},
        {"no manifest", with_zip({{"panel/index.html", "<p>"}}),
         "Tiện ích tải về thiếu manifest.json"},
        {"manifest is a folder", with_zip({{"manifest.json/x", "{}"}}),
         "Tiện ích tải về thiếu manifest.json"},
        {"unreadable manifest", with_zip({{"manifest.json", "not json"}}),
         "manifest.json của tiện ích không đọc được"},
        {"signed archive that is no zip", make_crx3("not a zip at all", test::developer_key()),
         "Tệp nén của tiện ích bị hỏng"},
    };
    for (const auto& c : cases) {
        fs::remove_all(dest_);
        install_old_copy();
        const std::string error = error_of(c.crx, dest_);
        // Only the start is compared, so a message may go on with details.
        EXPECT_TRUE(error.starts_with(c.error)) << c.what << ": " << error;
        EXPECT_EQ(read_file(dest_ / "manifest.json"), kOldManifest) << c.what;
        EXPECT_EQ(read_file(dest_ / "old.js"), "old") << c.what;
        // The parent steps in the table would climb from the extraction folder to here; the next
        // check covers one level higher.
        EXPECT_FALSE(fs::exists(folder_ / "extensions" / "evil")) << c.what;
        EXPECT_FALSE(fs::exists(folder_ / "evil")) << c.what;
    }
}

// The two files hold 4 + 4 = 8 bytes. Allowing one file or 6 bytes is too little, while {2, 8}
// passes, so both limits are inclusive.
TEST(ExtractZip, RefusesArchivesOverItsLimits) {
    test::TempDir folder;
    const std::string two_files = make_zip({{"a", "1234"}, {"b", "5678"}});
    const struct {
        ZipLimits limits;
        std::string error;
    } cases[] = {
        {{1, 1000}, "Gói tiện ích có quá nhiều tệp"},
        {{10, 6}, "Gói tiện ích quá lớn khi giải nén"},
        {{2, 8}, "no error"},
    };
    for (const auto& c : cases) {
        fs::remove_all(folder / "out");
        fs::create_directories(folder / "out");
        std::string error = "no error";
        try {
            extract_zip(two_files, folder / "out", c.limits);
        } catch (const Error& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error);
    }
    // Reads what the last row extracted, so the row that succeeds has to stay last.
    EXPECT_EQ(read_file(folder / "out" / "b"), "5678");
}

}  // namespace
}  // namespace corvane::engine::vpn
