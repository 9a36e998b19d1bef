/*
 * Checks how the base address, the new-thread address and the host name follow from the
 * PIVRA_MUSE_URL environment variable. A case sets or clears the variable and compares the three
 * results with one expected base and host, and TearDown clears it so that a value does not leak
 * into the next test. A setting with another scheme, no scheme, user info or a query is expected
 * to give the same default address as no setting at all.
 */
#include "engine/muse/address.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <ostream>

namespace corvane::engine::muse {
namespace {

struct AddressCase {
    const char* name;
    const char* setting;  // null: not set
    const char* base;
    const char* host;
};

void PrintTo(const AddressCase& c, std::ostream* out) {
    *out << c.name;
}

class MuseAddress : public ::testing::TestWithParam<AddressCase> {
protected:
    void TearDown() override { ::unsetenv("PIVRA_MUSE_URL"); }
};

TEST_P(MuseAddress, ComesFromTheSettingWhenItIsAWebAddress) {
    const AddressCase& c = GetParam();
    if (c.setting) {
        ::setenv("PIVRA_MUSE_URL", c.setting, 1);
    } else {
        ::unsetenv("PIVRA_MUSE_URL");
    }
    // The cases can share one process, so they pass only if the variable is read at the call and
    // not cached from an earlier one.
    EXPECT_EQ(MUSE_BASE(), c.base);
    EXPECT_EQ(MUSE_URL(), std::string(c.base) + "/thread/new");
    EXPECT_EQ(muse_host(), c.host);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, MuseAddress,
    ::testing::Values(
        AddressCase{"Unset", nullptr, "https://muse.example.com", "muse.example.com"},
        AddressCase{"Empty", "", "https://muse.example.com", "muse.example.com"},
        AddressCase{"LocalPort", "http://muse.localhost:8123", "http://muse.localhost:8123",
                    "muse.localhost"},
        AddressCase{"TrailingSlashes", "https://muse.test//", "https://muse.test", "muse.test"},
        AddressCase{"OtherScheme", "ftp://muse.test", "https://muse.example.com",
                    "muse.example.com"},
        AddressCase{"NoScheme", "muse.test", "https://muse.example.com", "muse.example.com"},
        AddressCase{"UserInfo", "http://ai:mk@muse.test", "https://muse.example.com",
                    "muse.example.com"},
        AddressCase{"Query", "http://muse.test/?a=1", "https://muse.example.com",
                    "muse.example.com"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::engine::muse
