/*
 * Tests how an update manifest is read, from its version text to its acceptance or refusal.
 * Versions become lists of numbers that compare element by element, and the canonical text is the
 * byte sequence that a signature covers. The signature tests sign a manifest with a fresh key,
 * change it and expect a refusal. The entry tests sign manifests that are already faulty, so the
 * signature holds and the refusal has to come from the checks on fields and paths. User-facing
 * messages are compared word for word, so rewording one means changing it here too.
 */
#include "updater/manifest.hpp"

#include "support/release.hpp"
#include "util/errors.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <string>
#include <vector>

namespace corvane::updater {
namespace {

namespace json = boost::json;
using Numbers = std::vector<std::int64_t>;

// The version is a JSON value rather than a string because a manifest may hold any type there, and
// each type must still give a list of numbers.
struct VersionCase {
    json::value version;
    Numbers numbers;
};

TEST(Vtuple, ReadsDottedWholeNumbersElseZero) {
    // One unreadable part discards the whole version: "1.2-beta" gives (0), not (1, 2). Spaces
    // around a part and a single sign are accepted. JSON numbers read like their decimal text, so
    // 0.3 gives (0, 3), while null, booleans and arrays give (0).
    const std::vector<VersionCase> cases = {
        {"0.3.22", {0, 3, 22}},
        {"0.3.22.0", {0, 3, 22, 0}},
        {" 1. 2 ", {1, 2}},
        {"+1.-2", {1, -2}},
        {"1.2-beta", {0}},
        {"1..2", {0}},
        {"", {0}},
        {"v1", {0}},
        {"1.+-2", {0}},
        {"99999999999999999999", {0}},
        {3, {3}},
        {0.3, {0, 3}},
        {nullptr, {0}},
        {true, {0}},
        {json::array{1, 2}, {0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vtuple(c.version), c.numbers) << json::serialize(c.version);
    }
}

TEST(Vtuple, ComparesElementByElementAndPrefixIsOlder) {
    // The comparison is numeric: 0.3.22 is newer than 0.3.3 because 22 > 3, although as text "22"
    // sorts before "3".
    const auto newer = [](const char* a, const char* b) {
        return vtuple(json::value(a)) > vtuple(json::value(b));
    };
    // With an equal prefix the longer list is greater, so a trailing ".0" already makes a newer
    // version.
    EXPECT_TRUE(newer("0.3.22.0", "0.3.22"));
    EXPECT_TRUE(newer("0.3.22", "0.3.3"));
    EXPECT_TRUE(newer("0.4", "0.3.99"));
    EXPECT_FALSE(newer("0.3.22", "0.3.22"));
    EXPECT_FALSE(newer("0.3.23-rc1", "0.3.22"));  // unreadable: (0), never newer
}

TEST(Canonical, SignedBytesOfTheSpecimenManifest) {
    const json::object manifest{
        {"version", "0.3.22"}, {"notes", ""}, {"files", json::array{}}, {"sig", "x"}};
    const std::string bytes = canonical(manifest);
    // The keys come out sorted, without white space, and "sig" is left out because a signature
    // cannot cover itself. A change to even one of these bytes would invalidate signatures already
    // made.
    EXPECT_EQ(bytes, R"({"files":[],"notes":"","version":"0.3.22"})");
    EXPECT_EQ(bytes.size(), 42u);
}

TEST(Canonical, SortsEveryLevelAndWritesStringsAsSigned) {
    // Only the top-level "sig" is dropped; the one inside "a" stays. Keys sort by byte value, so
    // "Z" comes before "a" and "é" comes last, while array order is kept. The number is the
    // largest unsigned 64-bit value, which a signed integer or a double could not hold exactly.
    const json::value parsed = json::parse(
        R"({"b": 1, "a": {"z": "é\n\t\u0001\"\\/", "sig": true, "c": [3, {"y": 1, "x": null}]},
            "sig": "dropped", "é": false, "Z": 18446744073709551615})");
    EXPECT_EQ(canonical(parsed.get_object()),
              "{\"Z\":18446744073709551615,\"a\":{\"c\":[3,{\"x\":null,\"y\":1}],\"sig\":true,"
              "\"z\":\"é\\n\\t\\u0001\\\"\\\\/\"},\"b\":1,\"é\":false}");
}

// GoogleTest builds a new fixture object for each test, so each test gets its own key pair.
class Signature : public ::testing::Test {
protected:
    json::object signed_manifest() {
        json::object manifest{{"version", "0.3.23"},
                              {"notes", "Sửa lỗi"},
                              {"files", json::array{test::file_entry("app", "new")}}};
        // Signing comes last because the signature covers the members present at that moment.
        test::sign(manifest, key_);
        return manifest;
    }
    test::SigningKey key_ = test::make_signing_key();
};

TEST_F(Signature, VerifiesWhateverTheLayoutOfTheServedText) {
    const auto manifest = signed_manifest();
    EXPECT_TRUE(signature_valid(manifest, key_.public_key));
    // Other key order and white space: the signed bytes come from the parsed object.
    json::object reordered;
    reordered["sig"] = manifest.at("sig");
    reordered["files"] = manifest.at("files");
    reordered["version"] = manifest.at("version");
    reordered["notes"] = manifest.at("notes");
    std::string text = json::serialize(reordered);
    // Position 1 is just after the opening brace, where JSON allows white space.
    text.insert(1, "\n   ");
    EXPECT_EQ(read_manifest(text, key_.public_key).version, "0.3.23");
}

TEST_F(Signature, RefusesAnyChangeAndAnyBadSignature) {
    // Each call starts from a newly signed manifest and changes it after signing, so changes do
    // not add up between the cases.
    const auto with = [&](auto change) {
        auto manifest = signed_manifest();
        change(manifest);
        return signature_valid(manifest, key_.public_key);
    };
    // Ed25519 signatures are deterministic: the same key and content give the same text, so this
    // copy also fits the manifests that the helper builds.
    const std::string sig(signed_manifest().at("sig").get_string());
    EXPECT_FALSE(with([](json::object& m) { m["notes"] = "Sửa lỗi."; }));
    // An unknown member counts as a change too, since the canonical text includes it.
    EXPECT_FALSE(with([](json::object& m) { m["extra"] = 1; }));
    EXPECT_FALSE(with([](json::object& m) { m.erase("sig"); }));
    // A signature of the wrong type yields false rather than an exception.
    EXPECT_FALSE(with([](json::object& m) { m["sig"] = 5; }));
    // 64 signature bytes make 88 base64 characters ending in "==", so this cut removes one padding
    // sign and leaves the data intact.
    EXPECT_FALSE(with([&](json::object& m) { m["sig"] = sig.substr(0, sig.size() - 1); }));
    EXPECT_FALSE(with([](json::object& m) { m["sig"] = "AAAA"; }));  // 3 bytes
    // Without its first four characters the text is still well-formed base64, but it decodes to 61
    // bytes instead of 64.
    EXPECT_FALSE(with([&](json::object& m) { m["sig"] = sig.substr(4); }));
    EXPECT_FALSE(signature_valid(signed_manifest(), test::make_signing_key().public_key));
    // Characters outside the base64 alphabet are skipped.
    EXPECT_TRUE(
        with([&](json::object& m) { m["sig"] = sig.substr(0, 10) + "\n -" + sig.substr(10); }));
}

TEST_F(Signature, ReadManifestNamesTheFailure) {
    auto tampered = signed_manifest();
    tampered["notes"] = "khác";
    try {
        read_manifest(json::serialize(tampered), key_.public_key);
        // Reached only when nothing was thrown; without it the test would pass on an accepted
        // manifest.
        FAIL() << "a tampered manifest was accepted";
    } catch (const Error& error) {
        EXPECT_STREQ(error.what(), "Bản cập nhật trên máy chủ không có chữ ký hợp lệ — bỏ qua");
    }
}

TEST(PublicKey, DecodesExactly32Bytes) {
    const auto key = test::make_signing_key();
    // 32 bytes encode to 44 base64 characters, and sodium_bin2base64 also needs room for a
    // terminating NUL, which the resize below removes.
    std::string text(45, '\0');
    sodium_bin2base64(text.data(), text.size(), key.public_key.data(), key.public_key.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.resize(44);
    EXPECT_EQ(decode_public_key(text), key.public_key);
    // 40 characters are valid base64 for 30 bytes, so this fails on length alone.
    EXPECT_THROW(decode_public_key(text.substr(0, 40)), std::invalid_argument);
    EXPECT_THROW(decode_public_key("not base64 at all!"), std::invalid_argument);
}

TEST(PathRule, KeepsEveryFileInsideTheProgramFolderAndOutOfUserData) {
    // Dots inside a name are harmless, as in "a..b/c". A user folder's name counts only as the
    // whole first part, so "lib/data/x.so" and "database.so" pass.
    const std::vector<std::string> allowed = {"app",    "lib/x.so", "a/./b",         "a//b",
                                              "a..b/c", "./x",      "lib/data/x.so", "database.so"};
    // ".." is refused even where the path would stay inside, as in "a/../b". User folders match
    // without regard to case and after a leading "./" is dropped. "a//" and "a/." name no file,
    // and the explicit length of 3 keeps the NUL inside the string.
    const std::vector<std::string> refused = {"",
                                              ".",
                                              "./",
                                              "/etc/passwd",
                                              "\\x",
                                              "a\\b",
                                              "..",
                                              "../x",
                                              "a/../b",
                                              "a/..",
                                              "c:/x",
                                              "a:b",
                                              std::string("a\0b", 3),
                                              "data/x.so",
                                              "Data/x",
                                              "outputs/y",
                                              "./data/x",
                                              "a//",
                                              "a/."};
    for (const auto& path : allowed)
        EXPECT_TRUE(path_allowed(path)) << path;
    for (const auto& path : refused)
        EXPECT_FALSE(path_allowed(path)) << path;
    // Empty and "." parts vanish, so different spellings of one path end up equal.
    EXPECT_EQ(relative_path("a/./b//c"), std::filesystem::path("a/b/c"));
}

class ManifestChecks : public Signature {
protected:
    // The message of read_manifest for a signed manifest with this one entry.
    std::string failure_for(json::object entry, const char* drop_key = nullptr) {
        json::object manifest{{"version", "0.3.23"}, {"files", json::array{entry}}};
        if (drop_key) manifest.erase(drop_key);
        // The key is dropped before signing, so even an incomplete manifest carries a valid
        // signature and gets past that check.
        test::sign(manifest, key_);
        try {
            read_manifest(json::serialize(manifest), key_.public_key);
        } catch (const Error& error) {
            return error.what();
        }
        return "accepted";
    }
    json::object entry(const std::string& path) { return test::file_entry(path, "content"); }
};

TEST_F(ManifestChecks, EveryEntryIsCompleteBeforeAnythingIsUsed) {
    const std::string bad_file = "Bản cập nhật trên máy chủ ghi sai thông tin file: lib/a.so";
    const std::string malformed = "Bản cập nhật trên máy chủ không đúng định dạng";
    auto upper = entry("lib/a.so");
    // The length is right and "A" is a hex digit, so the upper case alone causes the refusal.
    upper["sha256"] = std::string(upper.at("sha256").get_string().size(), 'A');
    auto short_sha = entry("lib/a.so");
    short_sha["sha256"] = "abc";
    auto no_size = entry("lib/a.so");
    no_size.erase("size");
    auto text_size = entry("lib/a.so");
    text_size["size"] = "7";
    auto negative_gz = entry("lib/a.so");
    negative_gz["gz"] = -1;
    auto real_gz = entry("lib/a.so");
    // Boost.JSON writes this double with an exponent, so it is still a double after parsing, and a
    // whole value does not make it an integer.
    real_gz["gz"] = 7.0;
    auto no_path = entry("x");
    no_path.erase("path");

    // The unchanged entry passes, which shows that each variant below fails because of its one
    // defect.
    EXPECT_EQ(failure_for(entry("lib/a.so")), "accepted");
    EXPECT_EQ(failure_for(upper), bad_file);
    EXPECT_EQ(failure_for(short_sha), bad_file);
    EXPECT_EQ(failure_for(no_size), bad_file);
    EXPECT_EQ(failure_for(text_size), bad_file);
    EXPECT_EQ(failure_for(negative_gz), bad_file);
    EXPECT_EQ(failure_for(real_gz), bad_file);
    // Without a path there is no file to name, so the general format message appears.
    EXPECT_EQ(failure_for(no_path), malformed);
    EXPECT_EQ(failure_for(entry("../evil.so")), "Đường dẫn lạ trong bản cập nhật: ../evil.so");
    EXPECT_EQ(failure_for(entry("data/studio.db")),
              "Đường dẫn lạ trong bản cập nhật: data/studio.db");
    EXPECT_EQ(failure_for(entry("app"), "version"),
              "Bản cập nhật trên máy chủ không ghi phiên bản");
    EXPECT_EQ(failure_for(entry("app"), "files"), malformed);
}

TEST_F(ManifestChecks, TextThatIsNoJsonObjectIsRefused) {
    // These texts have no signature, yet the expected messages are about JSON and format, so those
    // checks come before the signature check.
    const auto message = [&](const std::string& text) {
        try {
            read_manifest(text, key_.public_key);
        } catch (const Error& error) {
            return std::string(error.what());
        }
        return std::string("accepted");
    };
    EXPECT_EQ(message("{not json"), "Bản cập nhật trên máy chủ không phải JSON hợp lệ");
    // The byte 0xFF never occurs in UTF-8, so the parser rejects the text although its brackets
    // and quotes are in order.
    EXPECT_EQ(message("{\"version\": \"\xff\"}"),
              "Bản cập nhật trên máy chủ không phải JSON hợp lệ");
    EXPECT_EQ(message("[1, 2]"), "Bản cập nhật trên máy chủ không đúng định dạng");
}

}  // namespace
}  // namespace corvane::updater
