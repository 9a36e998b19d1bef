/*
 * Pins how a location setting and an account id become one row of the panel's table, and which
 * address the package is requested from. md5_rule works out the expected row apart from
 * pick_location, and fixed rows for one id guard against both being wrong alike. The address test
 * changes store settings that outlive a single test, so it resets them before and after.
 */
#include "engine/vpn/vpn.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace corvane::engine::vpn {
namespace {

// The rule worked out on its own: the digest's 32 hexadecimal digits as one number.
std::size_t md5_rule(const std::string& account_id, std::size_t pool_size) {
    unsigned char digest[16];
    unsigned int size = 0;
    EVP_Digest(account_id.data(), account_id.size(), digest, &size, EVP_md5(), nullptr);
    // Sixteen bytes fill exactly 128 bits, so the shifts lose nothing and the first byte ends up
    // most significant.
    unsigned __int128 n = 0;
    for (const unsigned char byte : digest)
        n = n << 8 | byte;
    return static_cast<std::size_t>(n % pool_size);
}

// A pool is named by the exact text alone: other case, or a space at either end, makes it an
// ordinary setting, returned even when the table has no such row. Empty text turns into Best
// Choice.
TEST(PickLocation, SettingsThatAreNoPoolComeBackUnchanged) {
    const struct {
        std::string setting;
        std::string expected;
    } cases[] = {
        {"", "Best Choice"},
        {"Japan - Tokyo", "Japan - Tokyo"},
        {"Best Choice", "Best Choice"},
        {"Random", "Random"},
        {"RANDOM-US", "RANDOM-US"},
        {" random", " random"},
        {"random-us ", "random-us "},
        {"Japan  - Tokyo", "Japan  - Tokyo"},
        {"Atlantis - Nowhere", "Atlantis - Nowhere"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pick_location(c.setting, "abc"), c.expected) << "setting '" << c.setting << "'";
    }
}

// The MD5 of abc is 14 modulo 28, the row after Romania - Bucharest at 13, and 0 modulo 5, the
// first United States row.
TEST(PickLocation, AccountAbcLandsOnTheKnownRows) {
    EXPECT_EQ(pick_location("random", "abc"), "Russia - Moscow");
    EXPECT_EQ(pick_location("random-us", "abc"), "United States - Los Angeles");
}

TEST(PickLocation, PoolsFollowTheDigestOfTheAccountId) {
    // Remainders 0 to 4 index this copy, which holds table rows 23 to 27.
    const std::vector<std::string_view> us(LOCATIONS.end() - 5, LOCATIONS.end());
    for (const std::string id : {"abc", "", "0123456789ab", "5f3c9e0a1b2d", "tài khoản"}) {
        EXPECT_EQ(pick_location("random", id), LOCATIONS[md5_rule(id, 28)]) << id;
        EXPECT_EQ(pick_location("random-us", id), us[md5_rule(id, 5)]) << id;
        EXPECT_EQ(pick_location("random-us", id), pick_location("random-us", id)) << id;
    }
}

TEST(PickLocation, UnitedStatesPoolIsTheLastFiveRows) {
    std::set<std::string> seen;
    for (int i = 0; i < 400; ++i)
        seen.insert(pick_location("random-us", "account-" + std::to_string(i)));
    // Equality works both ways: no row outside the five may turn up, and the 400 ids must reach
    // each of them.
    EXPECT_EQ(seen, (std::set<std::string>{"United States - Los Angeles", "United States - Miami",
                                           "United States - New York", "United States - Newark",
                                           "United States - San Jose"}));
}

TEST(CrxUrl, AsksTheStoreForARedirectToThePackage) {
    reset_store_for_tests();
    // The x value is itself a query, so its = and & are escaped as %3D and %26.
    EXPECT_EQ(_crx_url("140.0.7339.81"),
              "https://clients2.google.com/service/update2/crx?response=redirect&prodversion="
              "140.0.7339.81&acceptformat=crx2,crx3&x=id%3Dbihmplhobchoageeokmgbdihknkjbknd%26uc");
    set_store_for_tests("https://localhost:1", "abcdefghijklmnopabcdefghijklmnop");
    EXPECT_EQ(_crx_url("140.0"),
              "https://localhost:1/service/update2/crx?response=redirect&prodversion=140.0"
              "&acceptformat=crx2,crx3&x=id%3Dabcdefghijklmnopabcdefghijklmnop%26uc");
    reset_store_for_tests();
}

TEST(Locations, TableHasTheTwentyEightPanelRows) {
    EXPECT_EQ(LOCATIONS.size(), 28u);
    EXPECT_EQ(LOCATIONS.front(), "Australia - Sydney");
    EXPECT_EQ(LOCATIONS[13], "Romania - Bucharest");
    EXPECT_EQ(LOCATIONS.back(), "United States - San Jose");
    EXPECT_EQ(std::count_if(LOCATIONS.begin(), LOCATIONS.end(),
                            [](auto row) { return row.starts_with("United States"); }),
              5);
}

}  // namespace
}  // namespace corvane::engine::vpn
