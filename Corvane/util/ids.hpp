#pragma once

#include <string>

namespace corvane::util {

// The 32 lower-case hexadecimal digits of a new random (version 4) UUID. Identifiers of
// rows, jobs and the installation are cut from it.
std::string uuid_hex();

}  // namespace corvane::util
