// Judging an account's quota from its stored reading.
#include "worker/quota.hpp"
#include "db/store.hpp"
#include "runner_fixture.hpp"

#include <gtest/gtest.h>

namespace corvane::worker {
namespace {

using engine::muse::QuotaInfo;

// Readings are judged from rows read back out of the database, so each case covers the stored
// column values as well as the verdict.
class Quota : public test::RunnerTest {
protected:
    // Inserts a new account on each call, so no case inherits columns from the one before it.
    db::Row acc(db::Fields fields) {
        const auto id = add_account("A", 2, 2, std::move(fields));
        return account(id);
    }
};

TEST_F(Quota, WeeklyOutNeedsAUsedUpReadingBeforeItsReset) {
    const double now = 1'000'000;
    struct Case {
        db::Fields fields;
        bool out;
    };
    // A reading of 100 counts while its reset lies ahead, and a reset one second in the past voids
    // it. A null or zero reset leaves it in force. 120 still counts as used up, but 99.5 is not
    // rounded up. A status word can decide alone, in upper or lower case, and it too gives way to
    // a past reset.
    const std::vector<Case> cases{
        {{{"quota_pct", 100}, {"quota_reset", now + 60}}, true},
        {{{"quota_pct", 100}, {"quota_reset", now - 1}}, false},
        {{{"quota_pct", 100}, {"quota_reset", nullptr}}, true},
        {{{"quota_pct", 100}, {"quota_reset", 0}}, true},
        {{{"quota_pct", 120}}, true},
        {{{"quota_pct", 99.5}}, false},
        {{{"quota_pct", nullptr}, {"quota_status", "insufficient_credits"}}, true},
        {{{"quota_status", "UNBLOCKED"}}, true},
        {{{"quota_status", "exceeded"}, {"quota_reset", now - 1}}, false},
        {{{"quota_status", "ACTIVE"}, {"quota_pct", 40}}, false},
        {{}, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(weekly_out(acc(cases[i].fields), now), cases[i].out) << "case " << i;
    }
}

TEST_F(Quota, TopUpTokensKeepAnAccountGoing) {
    struct Case {
        std::optional<int> topup_pct;
        std::string use_topup;
        bool on_topup;
        bool exhausted;
    };
    // topup_pct is the used share: 40 leaves tokens to spend, while 100 or null leaves none. With
    // the quota at 100, the account is exhausted as soon as tokens are gone or switched off.
    const std::vector<Case> cases{
        {40, "1", true, false},  {40, "0", false, true},           {40, "", true, false},
        {100, "1", false, true}, {std::nullopt, "1", false, true},
    };
    for (const auto& c : cases) {
        set("use_topup", c.use_topup);
        const auto row = acc({{"quota_pct", 100}, {"topup_pct", c.topup_pct}});
        EXPECT_EQ(on_topup(row), c.on_topup) << c.use_topup;
        EXPECT_EQ(quota_exhausted(row), c.exhausted) << c.use_topup;
    }
    set("use_topup", "1");
    // Remaining quota comes first: at 10 percent used, spent tokens do not make the account
    // exhausted.
    const auto fine = acc({{"quota_pct", 10}, {"topup_pct", 100}});
    EXPECT_FALSE(on_topup(fine));
    EXPECT_FALSE(quota_exhausted(fine));
}

TEST_F(Quota, VideoWhenOutIsOffOnlyForZero) {
    for (const auto& [value, on] : std::vector<std::pair<std::string, bool>>{
             {"0", false}, {"1", true}, {"", true}, {"no", true}}) {
        set("video_when_out", value);
        EXPECT_EQ(video_when_out(), on) << value;
    }
}

TEST(TopupPct, RoundsHalfToEven) {
    struct Case {
        std::optional<double> total;
        std::optional<double> balance;
        std::optional<std::int64_t> pct;
    };
    // 5 of 8 used is 62.5, a tie that goes to the even 62, and 2 of 3 rounds to 67. A balance of
    // 20 out of 10 is held at 0 and -4 out of 8 at 100. A missing balance counts as all used, but
    // a missing or zero total gives no percentage.
    const std::vector<Case> cases{
        {8, 3, 62},
        {3, 1, 67},
        {10, 20, 0},
        {10, std::nullopt, 100},
        {10, 0, 100},
        {0, 5, std::nullopt},
        {std::nullopt, 5, std::nullopt},
        {8, -4, 100},
    };
    for (const auto& c : cases) {
        QuotaInfo info;
        info.topupTotal = c.total;
        info.topupBalance = c.balance;
        EXPECT_EQ(topup_pct_of(info), c.pct);
    }
}

TEST(QuotaColumns, MapAReading) {
    QuotaInfo info{.pct = 42,
                   .resetsAt = 1700000000.5,
                   .status = "ACTIVE",
                   .tier = "Free",
                   .subtitle = "",
                   .label = "Tuần này",
                   .topupTotal = 8,
                   .topupBalance = 3,
                   .topupLabel = "3 token"};
    const auto fields = quota_columns(info, 123.0);
    const db::Fields expected{
        {"quota_pct", 42},          {"quota_reset", 1700000000.5}, {"quota_status", "ACTIVE"},
        {"quota_tier", "Free"},     {"quota_label", "Tuần này"},   {"topup_pct", 62},
        {"topup_label", "3 token"}, {"quota_checked_at", 123.0},
    };
    EXPECT_EQ(fields, expected);
    info.pct = 99.5;
    info.label = "";
    // Positions matter here: entry 0 is quota_pct, kept as a fraction, and entry 4 is quota_label.
    EXPECT_EQ(quota_columns(info, 1)[0].second, db::Value(99.5));
    EXPECT_EQ(quota_columns(info, 1)[4].second, db::Value(""));
}

}  // namespace
}  // namespace corvane::worker
