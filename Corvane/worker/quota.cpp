/*
 * Answers quota questions from an account's stored reading, and turns a new reading into the
 * columns those answers use. `weekly_out` is the base test; `on_topup` narrows it by the remaining
 * top-up and a setting, and `quota_exhausted` covers the rest of it.
 */
#include "worker/quota.hpp"

#include "db/settings.hpp"
#include "util/clock.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

namespace corvane::worker {
namespace {

constexpr std::array<std::string_view, 4> kOutWords = {"EXHAUST", "INSUFFICIENT", "EXCEEDED",
                                                       "BLOCK"};

std::string upper_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// A number as the reading gave it: whole numbers as integers, others unchanged.
db::Value number_value(const std::optional<double>& v) {
    if (!v) return nullptr;
    // 9e15 lies just under 2^53, so the cast fits and is exact: 42.0 is stored as the integer 42,
    // while 42.5 stays a double.
    if (std::trunc(*v) == *v && std::abs(*v) < 9e15) return static_cast<std::int64_t>(*v);
    return *v;
}

}  // namespace

bool weekly_out(const db::Row& acc, double now) {
    if (now == 0) now = util::clock::now();
    const auto pct = acc.opt_real("quota_pct");
    const std::string status = upper_ascii(acc.text_or_empty("quota_status"));
    bool used_up = pct && *pct >= 100;
    // A match anywhere in the status is enough, so "quota_exceeded" marks the account out even
    // with the percentage missing or below 100.
    for (auto word : kOutWords)
        used_up = used_up || status.find(word) != std::string::npos;
    if (!used_up) return false;
    const double reset = acc.opt_real("quota_reset").value_or(0);
    // Without a reset time the account stays out; with one, it stops being out at that moment,
    // even if the stored percentage still says 100.
    return reset == 0 || reset > now;
}

bool topup_left(const db::Row& acc) {
    const auto pct = acc.opt_real("topup_pct");
    return pct && *pct < 100;
}

bool on_topup(const db::Row& acc, double now) {
    return weekly_out(acc, now) && topup_left(acc) && db::get_setting("use_topup") != "0";
}

bool quota_exhausted(const db::Row& acc, double now) {
    return weekly_out(acc, now) && !on_topup(acc, now);
}

bool video_when_out() {
    return db::get_setting("video_when_out") != "0";
}

std::optional<std::int64_t> topup_pct_of(const engine::muse::QuotaInfo& info) {
    if (!info.topupTotal || *info.topupTotal == 0) return std::nullopt;
    const double total = *info.topupTotal;
    // Holding the balance between 0 and the total keeps the result within 0 to 100: of 200 tokens,
    // 75 left gives 62.5, rounded to 62, and a balance of 250 gives 0.
    const double balance =
        std::clamp(info.topupBalance.value_or(0), std::min(0.0, total), std::max(0.0, total));
    // nearbyint rounds half to even in the default rounding mode.
    return static_cast<std::int64_t>(std::nearbyint(100 * (total - balance) / total));
}

db::Fields quota_columns(const engine::muse::QuotaInfo& info, double now) {
    return {
        {"quota_pct", number_value(info.pct)},
        {"quota_reset", info.resetsAt ? db::Value(*info.resetsAt) : db::Value()},
        {"quota_status", info.status},
        {"quota_tier", info.tier},
        {"quota_label", !info.subtitle.empty() ? info.subtitle : info.label},
        {"topup_pct", topup_pct_of(info)},
        {"topup_label", info.topupLabel},
        {"quota_checked_at", now},
    };
}

}  // namespace corvane::worker
