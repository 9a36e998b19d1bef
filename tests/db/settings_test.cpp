/*
 * Checks the lookup order of settings, which is the stored value, then the entry in DEFAULTS, then
 * empty text, and the order in which all_settings lists them. Numbers passed to set_setting come
 * back as text.
 */
#include "db/settings.hpp"

#include "db/store.hpp"
#include "support/store_fixture.hpp"

#include <gtest/gtest.h>

namespace corvane::db {
namespace {

class Settings : public test::StoreTest {};

TEST_F(Settings, StoredValueThenDefaultThenEmpty) {
    EXPECT_EQ(get_setting("max_total_threads"), "8");
    EXPECT_EQ(get_setting("lang"), "");
    // A key that is neither stored nor in DEFAULTS gives empty text, not an error.
    EXPECT_EQ(get_setting("never_heard_of"), "");
    set_setting("max_retries", 3);
    EXPECT_EQ(get_setting("max_retries"), "3");
    set_setting("output_dir", "");
    EXPECT_EQ(get_setting("output_dir"), "");  // a stored empty value wins
    set_setting("image_timeout", 2.5);
    EXPECT_EQ(get_setting("image_timeout"), "2.5");
    set_setting("max_retries", "0");
    EXPECT_EQ(get_setting("max_retries"), "0");
}

TEST_F(Settings, AllSettingsKeepTheDefaultsOrder) {
    const auto fresh = all_settings();
    ASSERT_EQ(fresh.size(), 14u);
    for (std::size_t i = 0; i < DEFAULTS.size(); ++i) {
        EXPECT_EQ(fresh[i].first, DEFAULTS[i].key);
        EXPECT_EQ(fresh[i].second, DEFAULTS[i].value);
    }
    set_setting("lang", "en");
    set_setting("account_mode", "sequential");
    const auto after = all_settings();
    // "lang" has no default, so it follows the 14 defaults as entry 15. "account_mode" has one and
    // keeps its place at index 1, although it was stored after "lang".
    ASSERT_EQ(after.size(), 15u);
    EXPECT_EQ(after[1], (std::pair<std::string, std::string>{"account_mode", "sequential"}));
    EXPECT_EQ(after.back(), (std::pair<std::string, std::string>{"lang", "en"}));
}

}  // namespace
}  // namespace corvane::db
