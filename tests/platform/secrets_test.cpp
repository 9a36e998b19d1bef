// Proxy passwords sealed at rest.
#include "platform/secrets.hpp"
#include "support/store_fixture.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

// Points the key at a folder of the temporary install that does not exist at first, so each test
// begins without a key.
class Secrets : public test::InstallTest {
protected:
    void SetUp() override {
        InstallTest::SetUp();
        secrets::use_key_file(key_file());
    }
    void TearDown() override {
        // The key path is set for the whole process, so this test's path must not stay behind for
        // the next one.
        secrets::use_key_file({});
        InstallTest::TearDown();
    }
    fs::path key_file() const { return install_.path() / "key" / "secret.key"; }
};

TEST_F(Secrets, SealedValuesOpenAgainWithTheKeyFile) {
    EXPECT_FALSE(fs::exists(key_file()));
    const std::vector<std::string> values{"p@ss wörd", "", std::string(500, 'x')};
    for (const auto& plain : values) {
        const std::string sealed = secrets::protect(plain);
        EXPECT_TRUE(secrets::is_protected(sealed));
        // The empty string is found at position 0 of any text, so the empty value is checked with
        // a byte that must not appear.
        EXPECT_EQ(sealed.find(plain.empty() ? "\x01" : plain), std::string::npos);
        EXPECT_EQ(secrets::unprotect(sealed), plain);
    }
    // Equal passwords must not be recognisable by equal sealed texts.
    EXPECT_NE(secrets::protect("same"), secrets::protect("same"));
    struct stat info {};
    ASSERT_EQ(::stat(key_file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(key_file().parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_FALSE(fs::exists(p().DATA / "secret.key"));
}

TEST_F(Secrets, PlainOlderValuesComeBackUnchanged) {
    // The last two are beginnings of the "sbx1:" mark without its colon, so they still count as
    // plain.
    for (const std::string plain : {"hunter2", "", "sbx", "sbx1"}) {
        EXPECT_FALSE(secrets::is_protected(plain));
        EXPECT_EQ(secrets::unprotect(plain), plain);
    }
    // Reading plain values must not create a key.
    EXPECT_FALSE(fs::exists(key_file()));
}

TEST_F(Secrets, ValuesThatCannotBeOpenedAreRefused) {
    const std::string sealed = secrets::protect("secret");
    std::string damaged = sealed;
    // An 'A' becomes 'B' and anything else becomes 'A', so the text is certain to differ.
    damaged[damaged.size() - 3] = damaged[damaged.size() - 3] == 'A' ? 'B' : 'A';
    EXPECT_THROW(secrets::unprotect(damaged), secrets::SecretError);
    EXPECT_THROW(secrets::unprotect("sbx1:!!!"), secrets::SecretError);
    EXPECT_THROW(secrets::unprotect("sbx1:AAAA"), secrets::SecretError);

    secrets::use_key_file(install_.path() / "other" / "secret.key");
    EXPECT_THROW(secrets::unprotect(sealed), secrets::SecretError);  // no key there
    // Called only to create a key at the new path; the next failure then comes from a wrong key,
    // not an absent one.
    secrets::protect("makes a second key");
    EXPECT_THROW(secrets::unprotect(sealed), secrets::SecretError);  // another key
}

}  // namespace
}  // namespace corvane::platform
