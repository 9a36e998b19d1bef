// Proxy passwords sealed at rest, and the proxy record of an account.
#include "platform/secrets.hpp"
#include "db/store.hpp"
#include "runner_fixture.hpp"
#include "worker/proxy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace corvane::worker {
namespace {

namespace secrets = platform::secrets;
namespace fs = std::filesystem;

class Secrets : public test::RunnerTest {
protected:
    fs::path key_file() const { return install_.path() / "key" / "secret.key"; }
};

TEST_F(Secrets, SealedValuesOpenAgainWithTheKeyFile) {
    EXPECT_FALSE(fs::exists(key_file()));
    const std::vector<std::string> values{"p@ss wörd", "", std::string(500, 'x')};
    for (const auto& plain : values) {
        const std::string sealed = secrets::protect(plain);
        EXPECT_TRUE(secrets::is_protected(sealed));
        EXPECT_EQ(sealed.find(plain.empty() ? "\x01" : plain), std::string::npos);
        EXPECT_EQ(secrets::unprotect(sealed), plain);
    }
    EXPECT_NE(secrets::protect("same"), secrets::protect("same"));
    struct stat info {};
    ASSERT_EQ(::stat(key_file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(key_file().parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_FALSE(fs::exists(p().DATA / "secret.key"));
}

TEST_F(Secrets, PlainOlderValuesComeBackUnchanged) {
    for (const std::string plain : {"hunter2", "", "sbx", "sbx1"}) {
        EXPECT_FALSE(secrets::is_protected(plain));
        EXPECT_EQ(secrets::unprotect(plain), plain);
    }
    EXPECT_FALSE(fs::exists(key_file()));
}

TEST_F(Secrets, ValuesThatCannotBeOpenedAreRefused) {
    const std::string sealed = secrets::protect("secret");
    std::string damaged = sealed;
    damaged[damaged.size() - 3] = damaged[damaged.size() - 3] == 'A' ? 'B' : 'A';
    EXPECT_THROW(secrets::unprotect(damaged), secrets::SecretError);
    EXPECT_THROW(secrets::unprotect("sbx1:!!!"), secrets::SecretError);
    EXPECT_THROW(secrets::unprotect("sbx1:AAAA"), secrets::SecretError);

    secrets::use_key_file(install_.path() / "other" / "secret.key");
    EXPECT_THROW(secrets::unprotect(sealed), secrets::SecretError);  // no key there
    secrets::protect("makes a second key");
    EXPECT_THROW(secrets::unprotect(sealed), secrets::SecretError);  // another key
}

TEST_F(Secrets, ProxyOfGivesThePlainPassword) {
    db::x(
        "INSERT INTO proxies(id, host, port, username, password, created_at) VALUES "
        "('p1', '10.0.0.1', 3128, 'user', ?, 1), ('p2', '10.0.0.2', 8080, '', 'legacy', 1)",
        {secrets::protect("s3cret")});
    const auto sealed = add_account("A", 2, 2, {{"proxy_id", "p1"}});
    const auto legacy = add_account("B", 2, 2, {{"proxy_id", "p2"}});
    const auto none = add_account("C");
    const auto gone = add_account("D", 2, 2, {{"proxy_id", "p9"}});
    const auto empty = add_account("E", 2, 2, {{"proxy_id", ""}});

    EXPECT_EQ(proxy_of(account(sealed)), (engine::ProxyRecord{"10.0.0.1", 3128, "user", "s3cret"}));
    EXPECT_EQ(proxy_of(account(legacy)), (engine::ProxyRecord{"10.0.0.2", 8080, "", "legacy"}));
    EXPECT_EQ(proxy_of(account(none)), std::nullopt);
    EXPECT_EQ(proxy_of(account(gone)), std::nullopt);
    EXPECT_EQ(proxy_of(account(empty)), std::nullopt);
}

}  // namespace
}  // namespace corvane::worker
