#pragma once

#include <cstdint>
#include <string>

namespace corvane::util {

// The 32 lower-case hexadecimal digits of a new random (version 4) UUID. Identifiers of
// rows, jobs and the installation are cut from it.
std::string uuid_hex();

// The id of a job started at `ms` (milliseconds since the epoch): lowercase hexadecimal,
// no prefix, no leading zeros.
std::string job_id(std::int64_t ms);

}  // namespace corvane::util
