// The proxy record of an account, its password opened.
#include "worker/proxy.hpp"

#include "db/store.hpp"
#include "platform/secrets.hpp"
#include "runner_fixture.hpp"

#include <gtest/gtest.h>

namespace corvane::worker {
namespace {

namespace secrets = platform::secrets;

// Checks that an account's proxy_id is resolved to a full proxy record with a readable password,
// or to nothing when no proxy can be found.
class Proxy : public test::RunnerTest {};

TEST_F(Proxy, ProxyOfGivesThePlainPassword) {
    // p1's password is stored protected and must be opened; p2's is stored as plain text and must
    // come back unchanged.
    db::x(
        "INSERT INTO proxies(id, host, port, username, password, created_at) VALUES "
        "('p1', '10.0.0.1', 3128, 'user', ?, 1), ('p2', '10.0.0.2', 8080, '', 'legacy', 1)",
        {secrets::protect("s3cret")});
    const auto sealed = add_account("A", 2, 2, {{"proxy_id", "p1"}});
    const auto legacy = add_account("B", 2, 2, {{"proxy_id", "p2"}});
    const auto none = add_account("C");
    // No row has the id p9. Such an account gets no proxy, just like one whose proxy_id is unset
    // or empty, and no error is raised.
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
