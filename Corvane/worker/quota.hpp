#pragma once

// Judging an account's quota from its last reading, without asking Muse.

#include "db/store.hpp"
#include "db/value.hpp"
#include "engine/muse/records.hpp"

#include <cstdint>
#include <optional>

namespace corvane::worker {

// The weekly quota is used up and its reset has not come. `now` 0 reads the clock.
bool weekly_out(const db::Row& acc, double now = 0);
// Top-up tokens are known and not all used.
bool topup_left(const db::Row& acc);
// Weekly quota out, top-up tokens left and the setting `use_topup` allows them.
bool on_topup(const db::Row& acc, double now = 0);
// The account is to get no task unless video_when_out() allows it.
bool quota_exhausted(const db::Row& acc, double now = 0);
// Exhausted accounts still receive tasks (the setting `video_when_out` is not "0").
bool video_when_out();

// The percentage of top-up tokens used, rounded half to even; none without top-up tokens.
std::optional<std::int64_t> topup_pct_of(const engine::muse::QuotaInfo& info);

// The quota columns of a reading taken at `now`, in the order they are written.
db::Fields quota_columns(const engine::muse::QuotaInfo& info, double now);

}  // namespace corvane::worker
