#pragma once

#include "db/value.hpp"
#include "engine/proxy_record.hpp"

#include <optional>

namespace corvane::worker {

// The proxy of an account (any record with `proxy_id`), its password in plain; none when the
// account has no proxy or its row is gone. A password that cannot be opened raises
// platform::secrets::SecretError.
std::optional<engine::ProxyRecord> proxy_of(const db::Row& account);

}  // namespace corvane::worker
